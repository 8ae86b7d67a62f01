// INI ("etc file") reader and writer. Holds a whole file in memory as named
// sections of key/value strings in file order and writes it back in one
// piece. The device configuration is its only user: it loads the
// configuration file once, reads and sets values by section and key, and
// saves the object again.
//
// Paths given here are host paths (callers map board paths first). All
// results are the integer codes below; nothing throws.
#pragma once

#include <string>
#include <vector>

enum EtcError {
  ETC_OK = 0,
  ETC_FILENOTFOUND = -1,
  ETC_SECTIONNOTFOUND = -2,
  ETC_KEYNOTFOUND = -3,
  ETC_TMPFILEFAILED = -4,
  ETC_FILEIOFAILED = -5,
  ETC_INTCONV = -6,
  ETC_INVALIDOBJ = -7,
  ETC_READONLYOBJ = -8,
};

// One section: a name and its entries (parallel key and value lists).
// key_max is the entry capacity; 0 or less marks a read-only section.
struct EtcSection {
  int key_max = 0;
  int key_nr = 0;
  std::string name;
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// The in-memory file. sect_max is the section capacity; 0 or less marks a
// read-only object.
struct EtcFile {
  int sect_max = 0;
  int sect_nr = 0;
  std::vector<EtcSection> sections;
};

// New object holding the file, or null when the path cannot be opened for
// reading. A null path gives an empty object.
EtcFile* etc_load(const char* path);
// Writes the object to `path` and flushes it to storage. 0; -7 null object;
// -5 when the file cannot be created or any write, flush or sync fails.
int etc_save(const EtcFile* etc, const char* path);
// 0; -1 for null.
int etc_free(EtcFile* etc);

// Copies the value into buf (at most size - 1 bytes, zero-padded, always
// terminated). 0; -1 null buf/object or size 0; -2 no section; -3 no key.
int etc_get_string(const EtcFile* etc, const char* section, const char* key, char* buf,
                   int size);
// Reads the value as an integer in any base notation (decimal, 0x hex,
// leading-zero octal). -6 when it is out of the 32-bit range (the saturated
// value is still stored); otherwise the result of etc_get_string.
int etc_get_int(const EtcFile* etc, const char* section, const char* key, int* value);
// Replaces the first matching key's value or appends the entry (and the
// section at the end when missing). 0; -1 null text/object; -8 read-only.
int etc_set_string(EtcFile* etc, const char* section, const char* key, const char* value);
// Text of a result code; the returned buffer is per thread and reused.
const char* etc_strerror(int code);

// Configuration helpers: set a string or a long value, logging failures
// (tag config). -7 for a null object, section, key or text ("NULL pointer").
int SetStringToEtc(EtcFile* etc, const char* section, const char* key, const char* value);
int setValueToEtc(EtcFile* etc, const char* section, const char* key, long value);
