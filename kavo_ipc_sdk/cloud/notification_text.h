/* The JSON text of a generic notification message, sized from its content
 * (a message never ends cut off). Internal to the camera cloud services;
 * the text carries the file keys: it never reaches a log. */
#ifndef NOTIFICATION_TEXT_H
#define NOTIFICATION_TEXT_H

#include <string>

#include "kavo_ipc_notification.h"

std::string NotificationMessageJson(const notification_message_t& msg, const char* cmd,
                                    const char* with, const char* type, const char* extra);

#endif
