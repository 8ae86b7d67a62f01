// Message numbers of the application's message loop and the one way to
// post to it. Key input, the mount and uevent threads and the 1 s timer post
// here from their own threads; the message loop installs itself as the sink
// when it starts, and tests install a recorder. Without a sink a post is
// refused with -1 (the event is lost, as when the loop does not exist).
#pragma once

#include <functional>

enum ChimexMsgId {
  MSG_KEY_DOWN = 16,
  MSG_KEY_UP = 18,
  MSG_KEY_HOLD = 22,
  MSG_CREATE = 96,
  MSG_TIMER = 324,
  MSG_USB_MOUNT = 2148,
  MSG_USB_UNMOUNT = 2149,
  MSG_TF_MOUNT = 2150,
  MSG_TF_UNMOUNT = 2151,
};

// Receives (type, p1, p2, p3); returns 0 when the message was queued.
using MessageSink = std::function<int(int type, int p1, int p2, int p3)>;

// Installs the sink (null removes it). Thread-safe.
void Message_sink_set(MessageSink sink);

// Posts a message. 0, or -1 when no sink is installed or it refused.
// Callable from any thread.
int Message_send(int type, int p1, int p2, int p3);
