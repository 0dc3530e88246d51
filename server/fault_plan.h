// Faults a test asks the server to make: late or missing replies, closed
// connections, failing file reads, unanswered pings. Thread-safe: tests set
// them from their own thread, the server consults them as messages arrive.
#pragma once

#include <mutex>

namespace plix::server {

class TFaultPlan {
 public:
  void DelayReplies(int ms);
  void DropReplies(int n);
  void CloseAfterMessages(int n, bool replyFirst);
  void FailFileReadAt(int n, bool dropConnection);
  void AnswerPings(bool on);

  // What to do with the connection that delivered a message.
  enum class TClose { kNo, kAtOnce, kAfterReply };
  // Counts one received message and tells whether it is the one to close at.
  TClose NoteMessage();
  // True when the reply to the current request is to be dropped (uses one).
  bool TakeDrop();
  int ReplyDelayMs() const;

  enum class TReadFault { kNone, kFail, kDrop };
  // Counts one file read and tells whether it is the one to fail.
  TReadFault NoteFileRead();
  bool PingsAnswered() const;

 private:
  mutable std::mutex mu_;
  int delay_ms_ = 0;
  int drop_ = 0;
  int close_after_ = 0;  // messages still to come before the close; 0 = off
  bool close_reply_first_ = false;
  int fail_read_at_ = 0;  // file reads still to come before the failure; 0 = off
  bool fail_read_drops_ = false;
  bool answer_pings_ = true;
};

}  // namespace plix::server
