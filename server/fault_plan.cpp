/*
 * Keeps the fault settings under one mutex. Setters clamp negative counts to 0, which switches
 * that fault off, and NoteMessage, TakeDrop and NoteFileRead count down as the server reports
 * messages, replies and file reads.
 */
#include "server/fault_plan.h"

namespace plix::server {

void TFaultPlan::DelayReplies(int ms) {
  std::lock_guard lock(mu_);
  delay_ms_ = ms < 0 ? 0 : ms;
}

void TFaultPlan::DropReplies(int n) {
  std::lock_guard lock(mu_);
  drop_ = n < 0 ? 0 : n;
}

void TFaultPlan::CloseAfterMessages(int n, bool replyFirst) {
  std::lock_guard lock(mu_);
  close_after_ = n < 0 ? 0 : n;
  close_reply_first_ = replyFirst;
}

void TFaultPlan::FailFileReadAt(int n, bool dropConnection) {
  std::lock_guard lock(mu_);
  fail_read_at_ = n < 0 ? 0 : n;
  fail_read_drops_ = dropConnection;
}

void TFaultPlan::AnswerPings(bool on) {
  std::lock_guard lock(mu_);
  answer_pings_ = on;
}

TFaultPlan::TClose TFaultPlan::NoteMessage() {
  std::lock_guard lock(mu_);
  // Counts down to the chosen message: with n = 3 the first two calls return kNo and the third
  // closes; the counter then rests at 0, so the close happens once.
  if (close_after_ == 0 || --close_after_ > 0) return TClose::kNo;
  return close_reply_first_ ? TClose::kAfterReply : TClose::kAtOnce;
}

bool TFaultPlan::TakeDrop() {
  std::lock_guard lock(mu_);
  if (drop_ == 0) return false;
  --drop_;
  return true;
}

int TFaultPlan::ReplyDelayMs() const {
  std::lock_guard lock(mu_);
  return delay_ms_;
}

TFaultPlan::TReadFault TFaultPlan::NoteFileRead() {
  std::lock_guard lock(mu_);
  // Same countdown as NoteMessage: with n = 1 the very next read is the one that fails.
  if (fail_read_at_ == 0 || --fail_read_at_ > 0) return TReadFault::kNone;
  return fail_read_drops_ ? TReadFault::kDrop : TReadFault::kFail;
}

bool TFaultPlan::PingsAnswered() const {
  std::lock_guard lock(mu_);
  return answer_pings_;
}

}  // namespace plix::server
