// The ports this process has open, for fork(). A child forked while a port is open gets a copy of
// its descriptor, and with it a share of the device's flock: the at-fork handler points the
// child's copies at /dev/null, so the child's copies read as closed and no longer keep the device
// open. The handler runs only once the child is scheduled; the parent's close() unlocks the
// device first, so it can reopen it at once even while a child has yet to run it.
#pragma once

#include <mutex>
#include <vector>

namespace movrek::usb {

class ForkRegistry {
 public:
  // An open port as the child sees it right after fork(): it marks itself unusable and points its
  // descriptor at null_device (-1 when /dev/null could not be opened: the descriptor stays).
  class Member {
   public:
    virtual void detach_in_child(int null_device) = 0;

   protected:
    ~Member() = default;
  };

  // Created on first use and never destroyed: a fork may come at any time before exit.
  static ForkRegistry& instance();

  void add(Member* port);
  void remove(Member* port);

 private:
  ForkRegistry() = default;
  void detach_all_in_child();

  std::mutex mutex_;  // held from the prepare step to the end of either side's handler
  std::vector<Member*> ports_;
};

}  // namespace movrek::usb
