// The first two classes of the request chain: TPlixBase, the middleware's
// common component base, and TPlixStreamBase, which adds the two message
// stream hooks that every message created with the component takes over.
#pragma once

#include "message/list_hooks.h"
#include "platform/object.h"

namespace plix {

// What happens to a component that another component refers to.
enum TOperation { opInsert, opRemove };

class TPlixBase : public TObject {
 public:
  explicit TPlixBase(TObject* owner = nullptr) : owner_(owner) {}
  TObject* Owner() const { return owner_; }
  // Told that component is being inserted or removed; see the overrides.
  virtual void Notification(TObject* component, TOperation operation) {
    (void)component;
    (void)operation;
  }

 private:
  TObject* owner_;
};

// Messages created with this component as their owner (and every message the
// component sends, through BindHooks) receive copies of OnSendStream and
// OnReceiveStream. A change reaches a long-lived message at its next send.
class TPlixStreamBase : public TPlixBase, public TListHookSource {
 public:
  using TPlixBase::TPlixBase;

  TOnListSTream OnSendStream;
  TOnListSTream OnReceiveStream;

  TOnListSTream GetOnSendStream() const override { return OnSendStream; }
  TOnListSTream GetOnReceiveStream() const override { return OnReceiveStream; }
};

}  // namespace plix
