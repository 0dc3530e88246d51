/*
 * Implements the protocol-independent parts of TRequestBase: it creates the buffers, keeps the ID
 * counter, and builds Open and Close on the virtual SetConnected.
 */
#include "client/request_base.h"

namespace plix {

TRequestBase::TRequestBase(TObject* owner)
    : TPlixStreamBase(owner),
      FDllOwner(std::make_unique<TPlixDllOwner>()),
      FRequestList(std::make_unique<TmList>(this)),
      FReplyList(std::make_unique<TmList>(this)) {}

TRequestBase::~TRequestBase() = default;

void TRequestBase::SetConnected(bool value) {
  // Any change restarts the IDs, so the next NextRequestID returns 1.
  if (value != GetConnected()) FIDCounter = 0;
}

bool TRequestBase::Open(bool raiseOnError) {
  try {
    SetConnected(true);
    return GetConnected();
  } catch (...) {
    Close();
    if (raiseOnError) throw;
    return false;
  }
}

void TRequestBase::Close() { SetConnected(false); }

int32_t TRequestBase::NextRequestID() {
  ++FIDCounter;
  FCurrentID = FIDCounter;
  return FCurrentID;
}

}  // namespace plix
