/* Conversion of store files of the two older layouts to the current one,
 * done on an in-memory image so the file on disk is replaced only once the
 * whole conversion succeeded. Layout 0: a 2048-byte header and table;
 * layout 1: the current table with values stored unencrypted. Called by the
 * store while it opens. */
#ifndef SIMPLEKV_MIGRATE_H
#define SIMPLEKV_MIGRATE_H

#include <stdint.h>

#include <string>

namespace kvdb {

enum class MigrateResult {
    kCurrent,    // already version 2, image untouched
    kConverted,  // image rewritten as version 2
    kDamaged,    // not a store file of a known layout
};

// Converts *image in place. Records of a layout-1 file whose CRC fails are
// dropped and *dropped is set; every freed area is overwritten with 'X'.
MigrateResult MigrateImage(std::string* image, const uint8_t key[16], bool* dropped);

}  // namespace kvdb

#endif
