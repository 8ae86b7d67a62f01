/* Board logger: the one logging call of the media platform and the audio
 * device layer. Each call writes one whole line (never interleaved with
 * another thread's line) carrying a monotonic time stamp, the level letter,
 * the caller's source name, line and function:
 *
 *   [   12.345678 W] mpi_venc:123 VENC_CreateChn: channel 0 busy
 *
 * Levels: 0 information (I), 1 warning (W), 2 error (E); other values print
 * as "L<n>". A trailing newline of the message is dropped and inner newlines
 * become blanks, so one call is always one line. Lines go to standard error,
 * or appended to the file named by the environment variable BELLCAM_MPP_LOG
 * when it is set (read at every call, so tests may switch it). Callable from
 * any thread, also while the caller holds its own locks. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void log_printf(const char* file, const char* func, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif
