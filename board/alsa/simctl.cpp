// Simulated sound card mixer (alsa-lib ctl_ext plugin "simctl").
//
// Card 0 is the codec: input mixer and speaker switches, line-out volume
// and mux, microphone gain and the codec's trigger and hub modes. Card 1 is
// the digital-audio interface with its hub mode and loopback switch only.
// Values live in "<dir>/mixer<card>.state" ("name=value" lines), re-read on
// every access and rewritten on every change, so several handles, the PCM
// plugin (line-out volume) and tests see the same values.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim_conf.h"

namespace {

// Alsa-lib calls become look-ups in a fixed table of elements plus reads and writes of a small
// text file. The open function parses the configuration, builds a SimCtl and hands it over as
// private_data, which the callbacks cast back until ctl_close deletes it. An element's key is its
// row in the card's table: ctl_find_elem yields it and elem_of checks it. The handle caches no
// value, so each read or write goes through the state file.
enum Kind { kSwitch, kVolume, kEnum };
struct Elem {
  const char* name;
  Kind kind;
  // Switches use 1, so the 0..max check in ctl_write_integer admits just off and on. Enum writes
  // are bounded by items.size() instead.
  long max;                       // volume maximum, or number of enum items
  // Passed as the fallback when the value is read from the state file; the mux starts at item 1,
  // "DACL".
  long initial;
  std::vector<const char*> items;  // enum item names
};

// Row order matters: the row index is the element's key, and ctl_find_elem takes numid as index +
// 1, so a row inserted in the middle renumbers those after it. The name is also the key in the
// state file, so renaming an element cuts it off from its stored value.
const std::vector<Elem>& card_elems(int card) {
  static const std::vector<Elem> codec = {
      {"Left Input Mixer LINEINL", kSwitch, 1, 0, {}},
      {"Left Input Mixer MIC1 Boost", kSwitch, 1, 0, {}},
      {"External Speaker", kSwitch, 1, 0, {}},
      {"LINEOUT volume", kVolume, 31, 0, {}},
      {"Left LINEOUT Mux", kEnum, 2, 1, {"LOMixer", "DACL"}},
      {"MIC1 gain volume", kVolume, 31, 0, {}},
      {"codec trigger substream mode", kEnum, 2, 0, {"Off", "On"}},
      {"codec hub mode", kEnum, 2, 0, {"hub_disable", "hub_enable"}},
  };
  static const std::vector<Elem> daudio = {
      {"morla daudio audio hub mode", kEnum, 2, 0, {"hub_disable", "hub_enable"}},
      {"morla daudio loopback debug", kSwitch, 1, 0, {}},
  };
  return card == 0 ? codec : daudio;
}

// Must stay on the heap at one address while the handle is open, because alsa-lib is given
// pointers to ext and to the object itself.
struct SimCtl {
  snd_ctl_ext_t ext{};
  std::string dir;
  int card = 0;
  std::string state_path;
};

// The key is unsigned, so SND_CTL_EXT_KEY_NOT_FOUND, the largest value, fails the bound as well
// and yields nullptr.
const Elem* elem_of(SimCtl* c, snd_ctl_ext_key_t key) {
  const auto& elems = card_elems(c->card);
  return key < elems.size() ? &elems[key] : nullptr;
}

long read_value(SimCtl* c, const Elem& e) {
  simcard::Settings st;
  simcard::read_settings(c->state_path, &st);
  return simcard::setting_long(st, e.name, e.initial);
}

// Reads the whole file first and puts back every setting found, so changing one element keeps the
// stored values of the others.
void write_value(SimCtl* c, const Elem& e, long v) {
  simcard::Settings st;
  simcard::read_settings(c->state_path, &st);
  st[e.name] = std::to_string(v);
  std::string text;
  for (const auto& [k, val] : st) text += k + "=" + val + "\n";
  simcard::write_file_atomic(c->state_path, text);
}

void ctl_close(snd_ctl_ext_t* ext) { delete static_cast<SimCtl*>(ext->private_data); }

int ctl_elem_count(snd_ctl_ext_t* ext) {
  return int(card_elems(static_cast<SimCtl*>(ext->private_data)->card).size());
}

// The offset is the same row index that later serves as key; listing sets interface and name only.
int ctl_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  auto* c = static_cast<SimCtl*>(ext->private_data);
  const auto& elems = card_elems(c->card);
  if (offset >= elems.size()) return -EINVAL;
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, elems[offset].name);
  return 0;
}

snd_ctl_ext_key_t ctl_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  auto* c = static_cast<SimCtl*>(ext->private_data);
  const auto& elems = card_elems(c->card);
  unsigned numid = snd_ctl_elem_id_get_numid(id);
  // Numid 0 means not set, and numbers start at 1: numid 3 gives key 2. Zero or a number past the
  // table falls through to the search by name.
  if (numid > 0 && numid <= elems.size()) return numid - 1;
  const char* name = snd_ctl_elem_id_get_name(id);
  for (size_t i = 0; i < elems.size(); ++i) {
    if (std::strcmp(elems[i].name, name) == 0) return i;
  }
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

// With a count of 1 each element holds a single value, which is why the read and write callbacks
// touch just the first slot of their arrays.
int ctl_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                      unsigned int* count) {
  const Elem* e = elem_of(static_cast<SimCtl*>(ext->private_data), key);
  if (e == nullptr) return -EINVAL;
  *type = e->kind == kSwitch   ? SND_CTL_ELEM_TYPE_BOOLEAN
          : e->kind == kVolume ? SND_CTL_ELEM_TYPE_INTEGER
                               : SND_CTL_ELEM_TYPE_ENUMERATED;
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = 1;
  return 0;
}

int ctl_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax,
                         long* istep) {
  const Elem* e = elem_of(static_cast<SimCtl*>(ext->private_data), key);
  if (e == nullptr) return -EINVAL;
  *imin = 0;
  *imax = e->max;
  *istep = 1;
  return 0;
}

// Items are counted from the name list, so the count agrees with the names ctl_get_enumerated_name
// can return.
int ctl_get_enumerated_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  const Elem* e = elem_of(static_cast<SimCtl*>(ext->private_data), key);
  if (e == nullptr || e->kind != kEnum) return -EINVAL;
  *items = unsigned(e->items.size());
  return 0;
}

int ctl_get_enumerated_name(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int item,
                            char* name, size_t name_max_len) {
  const Elem* e = elem_of(static_cast<SimCtl*>(ext->private_data), key);
  if (e == nullptr || e->kind != kEnum || item >= e->items.size()) return -EINVAL;
  // Cuts a long name to the caller's buffer and still ends it with a zero byte.
  std::snprintf(name, name_max_len, "%s", e->items[item]);
  return 0;
}

int ctl_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  auto* c = static_cast<SimCtl*>(ext->private_data);
  const Elem* e = elem_of(c, key);
  if (e == nullptr) return -EINVAL;
  *value = read_value(c, *e);
  return 0;
}

int ctl_read_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  auto* c = static_cast<SimCtl*>(ext->private_data);
  const Elem* e = elem_of(c, key);
  if (e == nullptr) return -EINVAL;
  *items = unsigned(read_value(c, *e));
  return 0;
}

// Returns 1 when the value changed (alsa-lib then raises a change event).
int ctl_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  auto* c = static_cast<SimCtl*>(ext->private_data);
  const Elem* e = elem_of(c, key);
  if (e == nullptr) return -EINVAL;
  // For "LINEOUT volume" 31 is accepted and 32 is refused with -EINVAL, leaving the state file
  // untouched.
  if (*value < 0 || *value > e->max) return -EINVAL;
  // The old value has to be read before the write replaces it, as the result depends on comparing
  // the two.
  long old = read_value(c, *e);
  write_value(c, *e, *value);
  return old != *value ? 1 : 0;
}

// Takes an item index, not a name, and reports a change in the same way as ctl_write_integer.
int ctl_write_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  auto* c = static_cast<SimCtl*>(ext->private_data);
  const Elem* e = elem_of(c, key);
  if (e == nullptr || e->kind != kEnum || *items >= e->items.size()) return -EINVAL;
  long old = read_value(c, *e);
  write_value(c, *e, long(*items));
  return old != long(*items) ? 1 : 0;
}

void ctl_subscribe_events(snd_ctl_ext_t*, int) {}

// There is never an event to fetch, which fits the poll_fd of -1 set at open.
int ctl_read_event(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }

// Zero-initialised first, so callbacks not assigned here stay null.
const snd_ctl_ext_callback_t kCallbacks = [] {
  snd_ctl_ext_callback_t cb{};
  cb.close = ctl_close;
  cb.elem_count = ctl_elem_count;
  cb.elem_list = ctl_elem_list;
  cb.find_elem = ctl_find_elem;
  cb.get_attribute = ctl_get_attribute;
  cb.get_integer_info = ctl_get_integer_info;
  cb.get_enumerated_info = ctl_get_enumerated_info;
  cb.get_enumerated_name = ctl_get_enumerated_name;
  cb.read_integer = ctl_read_integer;
  cb.read_enumerated = ctl_read_enumerated;
  cb.write_integer = ctl_write_integer;
  cb.write_enumerated = ctl_write_enumerated;
  cb.subscribe_events = ctl_subscribe_events;
  cb.read_event = ctl_read_event;
  return cb;
}();

}  // namespace

extern "C" {

// Entry point alsa-lib calls for a control of type "simctl"; conf holds the fields "dir" and
// "card".
SND_CTL_PLUGIN_DEFINE_FUNC(simctl) {
  (void)root;
  std::string dir;
  long card = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    std::string key = id;
    // These fields belong to alsa-lib's own configuration syntax and must not reach the
    // unknown-field error below.
    if (key == "comment" || key == "type" || key == "hint") continue;
    char* ascii = nullptr;
    if (snd_config_get_ascii(n, &ascii) < 0) return -EINVAL;
    std::string val = ascii;
    // snd_config_get_ascii allocates the string, so it is freed once copied into val.
    free(ascii);
    if (key == "dir") {
      dir = val;
    } else if (key == "card") {
      card = std::strtol(val.c_str(), nullptr, 10);
    } else {
      SNDERR("simctl: unknown field %s", id);
      return -EINVAL;
    }
  }
  // "dir" is required, while a missing "card" means card 0. Other card numbers stop here, since
  // card_elems would give them the table of card 1.
  if (dir.empty() || card < 0 || card > 1) return -ENODEV;
  auto* c = new SimCtl;
  c->dir = dir;
  c->card = int(card);
  c->state_path = simcard::mixer_state_path(dir, c->card);
  c->ext.version = SND_CTL_EXT_VERSION;
  std::snprintf(c->ext.id, sizeof(c->ext.id), "simcard%d", c->card);
  std::snprintf(c->ext.driver, sizeof(c->ext.driver), "simcard");
  std::snprintf(c->ext.name, sizeof(c->ext.name), "Simulated card %d", c->card);
  std::snprintf(c->ext.longname, sizeof(c->ext.longname), "bellcam simulated card %d", c->card);
  std::snprintf(c->ext.mixername, sizeof(c->ext.mixername), "simcard%d", c->card);
  c->ext.poll_fd = -1;
  c->ext.callback = &kCallbacks;
  c->ext.private_data = c;
  // Everything in ext must be filled in before this call, which registers the control using the
  // callbacks and private_data.
  int err = snd_ctl_ext_create(&c->ext, name, mode);
  if (err < 0) {
    // No handle exists after a failure, so the object is freed here and not by ctl_close.
    delete c;
    return err;
  }
  *handlep = c->ext.handle;
  return 0;
}

// Exports the versioned symbol by which alsa-lib finds the open function in the shared library.
SND_CTL_PLUGIN_SYMBOL(simctl);

}  // extern "C"
