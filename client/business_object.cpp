// The business-object call: one "BOEXEC" exchange.
#include <memory>

#include "client/request_base.h"

namespace plix {

// Fills the shared FRequestList with ID, TYPE, BONAME and, only when inParams has entries, PARAMS;
// it then waits for the reply under the new ID and, on success, loads outParams from the reply's
// BORESULT.
bool TRequestBase::ExecuteBO(const std::string& name, const TPlixParams* inParams, TPlixParams* outParams) {
  TmList reply;
  FCurrentID = NextRequestID();
  FRequestList->Clear();
  FRequestList->AddInteger("ID", FCurrentID);
  FRequestList->AddString("TYPE", "BOEXEC");
  FRequestList->AddString("BONAME", name);
  if (inParams != nullptr && inParams->Count() > 0) inParams->SaveToList("PARAMS", *FRequestList);
  bool ok = SendWait(&reply, FCurrentID, GetTimeOut());
  if (ok && outParams != nullptr) outParams->LoadFromList("BORESULT", reply);
  return ok;
}

}  // namespace plix
