// The flag a run, a transfer and a tool check read to learn that the user is quitting.
#pragma once

#include <atomic>

// A view of a flag that another thread sets; none (the default) is never set.
class StopFlag {
public:
  StopFlag() = default;
  // Not explicit: a context is handed its flag as `.stop = &flag`.
  StopFlag(const std::atomic<bool>* flag) : flag_(flag) {}

  bool requested() const { return flag_ != nullptr && flag_->load(); }

private:
  const std::atomic<bool>* flag_ = nullptr;
};
