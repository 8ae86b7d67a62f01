// Utilities shared by the application core and the application services:
// clock readings, the build date and the silent-reboot time check, running
// command lines and finding processes, file-system work on mount points,
// recursive copies and MD5 digests in hexadecimal.
//
// Paths are board paths ("/mnt/UDISK", "/usr/res/config"); they are mapped
// with board_path(). Mount points are matched against the kernel's
// "/proc/mounts" by their whole field (a mount point never answers for a
// longer one such as "/mnt/sdcard2"). No text given to these functions ever
// reaches a shell, except shell_run's own command line.
#pragma once

#include <time.h>

#include <cstdint>

// Milliseconds of the raw monotonic clock (time since boot).
uint64_t Time_ms_get(void);
// Seconds of the raw monotonic clock.
uint64_t Time_sec_get(void);
// Logs (W, tag DBG) the time between two monotonic time stamps.
void Calc_time(const struct timespec* start, const struct timespec* end);

struct LocalTime {
  int year;   // full year
  int month;  // 1-12
  int day;
  int hour;
  int minute;
  int second;
};
// Local time now (board clock); 0, or -1 for a null argument.
int Local_time_get(LocalTime* out);

// The program's build date ("Mmm dd yyyy"); 0, or -1 when it cannot be parsed.
int build_date_get(int* year, int* month, int* day);
// The parser behind build_date_get, for a text of that form.
int build_date_parse(const char* text, int* year, int* month, int* day);
// Day number for ordering dates (equals the proleptic Gregorian ordinal:
// 1 for 0001-01-01).
int date_to_days(int year, int month, int day);
// 1 when the uptime is at least min_uptime_s, today is not before the build
// date and the local time lies in [hour:minute, hour:minute + 30 min).
int Reboot_time_check(uint64_t min_uptime_s, int hour, int minute);

// Runs a command line through the shell; 1 when it exited with status 0,
// else 0. For the system's own commands only.
int shell_run(const char* command);
// Lowest pid whose command line contains `text`; -1 when none or null.
int get_pid_by_name(const char* text);

// File-system numbers.
enum { FS_FAT = 0, FS_EXT2_OLD = 1, FS_EXT = 2, FS_NTFS = 3, FS_EXFAT = 4 };
// Re-makes the file system of the device mounted at `mount_point` (fs: 0 vfat,
// 1 ext2, 2 ext4, 4 exfat) and mounts it again. 0 done; -1 unsupported fs or
// unreadable mount table; -2 nothing mounted there; the failing step's
// non-zero result when unmounting, making the file system or mounting fails
// (after a failed mkfs the old file system is mounted again when possible).
int disk_format(const char* mount_point, int fs);
// 0 with the type number, -1 (type -1) for another file system, -1 on error.
int get_fileSystem_info(const char* path, int* type);
// 1 with total, used and free bytes in size[0..2] when `path` is a mount
// point; 0 with three zeros otherwise.
int get_fileSystem_size(const char* path, uint64_t size[3]);

// Recursive copy skipping names that begin with '.'; 0, or -1 when any entry
// could not be copied (a partly copied file is removed).
int copy_dir(const char* source, const char* destination);
// 0 copied (mode bits kept); -1 open, read or write failure (the partial
// destination is removed); 1 when the source cannot be examined afterwards.
int file_copy(const char* source, const char* destination);
// Re-creates a symbolic link with the same target; 0, or -1.
int link_copy(const char* link, const char* destination);

// MD5 as 32 lowercase hex characters and a NUL in out[33]; 0.
int md5_buffer(const void* data, size_t length, char* out);
// 0 with the file's MD5 in out[33]; -1 when it cannot be opened or read.
int md5_file(const char* path, char* out);
