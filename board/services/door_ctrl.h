// Model of the board's door controller behind its sysfs nodes
// "/sys/class/door_ctrl/{device_id,power,delaytime}". The system utility
// library's note_value_set/get hand accesses of those nodes to it. Internal
// to board/services.
#pragma once

#include <string>

namespace board::door {

// True for a board path of a door-controller node.
bool is_node(const std::string& board_path);
// A write of `value` to the node; logs it and acts on it.
void on_write(const std::string& board_path, int value);
// A read of the node; true with *value when the model answers it.
bool on_read(const std::string& board_path, int* value);

}  // namespace board::door
