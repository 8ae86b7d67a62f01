// Event server: listens to kernel uevents for USB storage and the memory
// card. A removal is posted at once (2149 USB, 2151 card); an insertion
// hands a mount request to the mount thread, which waits until the medium
// is listed in "/proc/self/mountinfo" and then posts 2148 or 2150. Started
// by the window procedure's create message, stopped on the way to a reboot.
// Threads: "uevent thread" and "mount thread".
#pragma once

#include <functional>

// Uevent classes.
enum EventClass {
  EVENT_NONE = -1,
  EVENT_USB_ADD = 0,
  EVENT_USB_REMOVE = 1,
  EVENT_TF_ADD = 2,
  EVENT_TF_REMOVE = 3,
};

// Mount requests carried from the uevent thread to the mount thread.
enum MountRequest {
  MOUNT_REQ_NONE = 0,
  MOUNT_REQ_USB = 1,
  MOUNT_REQ_TF = 2,
};

// Classifies one uevent text; EVENT_NONE for null or unknown texts.
int Event_check(const char* text);

// 0 started; -1 when already started, the uevent socket cannot be opened or
// a thread cannot start; -12 when the record cannot be allocated. A card
// already mounted at start is reported right after the start.
int Event_server_init();
// Stops and joins both threads and closes the socket; nothing when not
// started.
void Event_server_deinit();

// Tests: called with "mount wait" by the mount thread each time it has
// handled what was pending and is about to wait for the next request (no
// lock held), and with "requested" after the uevent thread has made a
// request. A hook that blocks at "mount wait" holds the thread between its
// check and its wait. Null removes the hook.
void Event_test_hook_set(std::function<void(const char* point)> hook);
