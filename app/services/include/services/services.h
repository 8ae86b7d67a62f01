// Application media and cloud services as the device core sees them: one
// include for every operation the core calls.
#pragma once

#include "services/aplayer.h"
#include "services/astream.h"
#include "services/ipc.h"
#include "services/live_server.h"
#include "services/media_rec.h"
#include "services/media_svc.h"
#include "services/wifi_hal.h"
