// Door-bell state: the one record of run-time state that the message thread,
// the work thread, the network code and the application services share (call
// and preview state, call and motion countdowns, card mounted, pending
// configuration save, reboot under way) and the handles of the threads that
// start-up creates. Start-up creates it (Bell_data_create); everyone else goes
// through the accessors, which also work before it exists (setters then do
// nothing, getters report "missing").
//
// Thread safety: every field is reached under the record's mutex, one field
// at a time; no accessor calls out while holding it, so it nests under any
// other lock. The 1 s tick decrements the countdowns through the *_tick
// accessors, so a setter on another thread never races the decrement.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <mutex>
#include <thread>

struct ChimexTimer;

struct bell_data {
  ChimexTimer* timer = nullptr;  // the message loop's 1 s timer (owned by the loop)
  int32_t call_state = 0;        // 0 idle, 1 preview, 2 call, 5 playback browsing
  int32_t call_timeout = 0;      // seconds left of an unanswered call; -1 off
  int32_t md_timeout = 0;        // seconds of motion recording left
  uint8_t tf_mount = 0;          // 1 memory card mounted
  uint8_t cfg_save = 0;          // 1 configuration save pending
  uint8_t sys_reboot = 0;        // 1 once a reboot or factory reset has begun
  uint32_t md_state = 0;         // 1 motion detection active
  std::thread work_thread;       // owned by the work-thread module
  int32_t work_running = 0;
  int32_t ipc_running = 0;
  std::mutex mutex;              // guards the scalar fields above
  sem_t sem;                     // main waits here; posted only to leave the process
};

// Creates the record once (later calls return the same one); null when it
// cannot be allocated.
bell_data* Bell_data_create();
// The record, or null before Bell_data_create.
bell_data* Bell_data_get();
// Tests only: frees the record (no thread may use it any more).
void Bell_data_destroy();

int Bell_callState_set(int state);
int Bell_callState_get();
int Bell_callTimeout_set(int seconds);
int Bell_callTimeout_get();
int Bell_mdTimeout_set(int seconds);
int Bell_mdTimeout_get();
int Bell_reboot_set(int flag);
int Bell_reboot_get();
int Bell_mdState_set(int flag);
int Bell_mdState_get();
int Bell_tfMount_set(int flag);
int Bell_tfMount_get();
// With 1: sets the flag only when the configuration differs from what was
// last saved. Non-zero when the flag was written, 0 otherwise.
int Bell_cfgSave_set(int flag);
int Bell_cfgSave_get();
// Clears a pending save request; 1 when one was pending (the work thread
// takes the request this way before it saves, so a request made during the
// save is kept for the next one).
int Bell_cfgSave_take();

// 1 s tick of the countdowns: when the value is positive it is decremented;
// 1 when it reached 0 on this tick, else 0 (also when missing).
int Bell_callTimeout_tick();
// The motion countdown runs only while motion detection is active (md_state 1).
int Bell_mdTimeout_tick();
