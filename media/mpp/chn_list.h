// The channel list of one module of the media platform (the channel
// records, their component handles and completion semaphores) with the
// steps every module's channel calls share: look-up under the list's mutex,
// a state command that waits for its completion, and bringing a component
// down to Loaded before its record is freed. Used by the clock and demux
// channel layers.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "mpp/mm_component.h"
#include "mpp/tsemaphore.h"
#include "mpp_log.h"

// What every channel record holds; a module's record derives from it.
struct MppChnRecord {
  int chnId = 0;
  COMP_HANDLETYPE mpComp = nullptr;
  brx_sem_t mSemCompCmd{};
  MppChnRecord() { brx_sem_init(&mSemCompCmd, 0); }
  virtual ~MppChnRecord() {
    if (mpComp != nullptr) COMP_FreeHandle(mpComp);
    brx_sem_deinit(&mSemCompCmd);
  }
  MppChnRecord(const MppChnRecord&) = delete;
  MppChnRecord& operator=(const MppChnRecord&) = delete;

  COMP_STATETYPE state() const {
    COMP_STATETYPE st = COMP_StateInvalid;
    mpComp->GetState(mpComp, &st);
    return st;
  }
  // Posts a state change and waits until the module's event handler
  // reports it done; the posting's result.
  ERRORTYPE set_state_and_wait(COMP_STATETYPE target) {
    const ERRORTYPE r = mpComp->SendCommand(mpComp, COMP_CommandStateSet, target, nullptr);
    if (r == SUCCESS) brx_sem_down(&mSemCompCmd);
    return r;
  }
};

template <class Rec>
class MppChnList {
 public:
  // Creates the list once; -1 when out of memory.
  ERRORTYPE construct(const char* source, const char* func, const char* managerName) {
    std::lock_guard<std::mutex> lock(guard_);
    if (list_ != nullptr) return SUCCESS;
    list_.reset(new (std::nothrow) List);
    if (list_ == nullptr) {
      log_printf(source, func, __LINE__, MPP_LOG_ERROR, "alloc %s error(Cannot allocate memory)!", managerName);
      return FAILURE;
    }
    return SUCCESS;
  }
  // Frees the list (and any record left, with a log line).
  ERRORTYPE destruct(const char* source, const char* func, const char* leftMessage) {
    std::unique_ptr<List> l;
    {
      std::lock_guard<std::mutex> lock(guard_);
      l = std::move(list_);
    }
    if (l != nullptr && !l->channels.empty()) log_printf(source, func, __LINE__, MPP_LOG_ERROR, "%s", leftMessage);
    return SUCCESS;
  }
  bool constructed() {
    std::lock_guard<std::mutex> lock(guard_);
    return list_ != nullptr;
  }
  // The record of channel `chn`, or NULL.
  Rec* find(int chn) {
    List* l = list();
    if (l == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(l->mutex);
    return find_l(l, chn);
  }
  COMP_HANDLETYPE comp(int chn) {
    List* l = list();
    if (l == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(l->mutex);
    Rec* r = find_l(l, chn);
    return r != nullptr ? r->mpComp : nullptr;
  }
  // Runs `make` under the list's mutex when no record of `chn` exists and
  // appends the record it returns; `exists` when there is one, `unexist`
  // without a list, else what `make` said.
  template <class Make>
  ERRORTYPE create(int chn, ERRORTYPE exists, ERRORTYPE unexist, Make make) {
    List* l = list();
    if (l == nullptr) return unexist;
    std::lock_guard<std::mutex> lock(l->mutex);
    if (find_l(l, chn) != nullptr) return exists;
    std::unique_ptr<Rec> rec;
    const ERRORTYPE r = make(&rec);
    if (r == SUCCESS && rec != nullptr) l->channels.push_back(std::move(rec));
    return r;
  }
  // Brings the record's component down to Loaded, then unlinks and frees
  // the record; `busy` (nothing destroyed) when it is running or its state
  // cannot be read.
  ERRORTYPE destroy(Rec* c, const char* source, const char* func, const char* chnWord, const char* compWord,
                    ERRORTYPE busy) {
    if (c->mpComp != nullptr) {
      COMP_STATETYPE st = COMP_StateInvalid;
      if (c->mpComp->GetState(c->mpComp, &st) != SUCCESS) {
        log_printf(source, func, __LINE__, MPP_LOG_ERROR, "fatal error! GetState fail!");
        return busy;
      }
      if (st == COMP_StateIdle) {
        c->set_state_and_wait(COMP_StateLoaded);
      } else if (st == COMP_StateInvalid) {
        log_printf(source, func, __LINE__, MPP_LOG_WARN, "Low probability! Component StateInvalid?");
      } else if (st != COMP_StateLoaded) {
        log_printf(source, func, __LINE__, MPP_LOG_ERROR, "fatal error! invalid %s[%d] state[0x%x]!", chnWord,
                   c->chnId, st);
        return busy;
      }
    } else {
      log_printf(source, func, __LINE__, MPP_LOG_ERROR, "fatal error! no %s component!", compWord);
    }
    std::unique_ptr<Rec> gone;
    List* l = list();
    if (l != nullptr) {
      std::lock_guard<std::mutex> lock(l->mutex);
      for (auto it = l->channels.begin(); it != l->channels.end(); ++it) {
        if (it->get() == c) {
          gone = std::move(*it);
          l->channels.erase(it);
          break;
        }
      }
    }
    return SUCCESS;
  }

 private:
  struct List {
    std::mutex mutex;  // guards the list only
    std::list<std::unique_ptr<Rec>> channels;
  };
  List* list() {
    std::lock_guard<std::mutex> lock(guard_);
    return list_.get();
  }
  static Rec* find_l(List* l, int chn) {
    for (auto& c : l->channels) {
      if (c->chnId == chn) return c.get();
    }
    return nullptr;
  }
  std::mutex guard_;
  std::unique_ptr<List> list_;
};
