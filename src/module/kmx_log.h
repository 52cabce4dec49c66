/* Logging: one process-wide level filter, an optional tag and time prefix,
 * and syslog (facility LOCAL0) as the destination. */
#ifndef KMX_LOG_H
#define KMX_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lowest level that is logged; 0 until kmx_log_init, so everything is. */
extern int g_log_level;

void kmx_log_init(int default_level, const char *ident);
void _kmx_log(int prio, char *text, bool has_prefix);
void _kmx_log_to_file(FILE *fp, int prio, char *text, bool has_prefix);

/* The callers' convention in one place: test the level first, format into
 * 256 bytes, hand the text to _kmx_log without prefix. */
void kmx_logf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* For a tool's usage and argument errors: logged as kmx_logf does, and also
 * printed on standard error (ended by a newline) for whoever typed the call. */
void kmx_logf_user(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Renders `len` bytes that came from outside (a peer, a file, an argument)
 * for a log line: printable ASCII stays, a backslash becomes "\\" and every
 * other byte (controls, DEL, and all bytes from 0x80 up: no terminal may
 * read them as controls, no peer may forge a line) "\xHH". Writes at most
 * `cap` bytes with the closing NUL; an escape that does not fit is left out
 * whole. Returns the length written. */
size_t kmx_log_escape(char *dst, size_t cap, const char *src, size_t len);

#ifdef __cplusplus
}
#endif

#define KMX_LOG_DEBUG 1
#define KMX_LOG_INFO 2
#define KMX_LOG_NOTICE 3
#define KMX_LOG_WARN 4
#define KMX_LOG_ERROR 5

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace klog {
// Every line a program writes for people (the syslog, its standard output
// and error, a log file) is formatted here: the format's own bytes stay as
// they are, and every text a conversion takes from an argument (%s, %c) is
// escaped by kmx_log_escape, whoever wrote it and wherever it came from. So
// no call site has to remember which of its values came from outside. A
// text of the program's own that must keep a line break or a tab puts it in
// the format. Otherwise as vsnprintf: numbers as printf writes them, cut to
// `cap` - 1 bytes; returns the length written.
size_t vformat(char *dst, size_t cap, const char *fmt, va_list ap);
size_t format(char *dst, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// One formatted write to `to` (standard output or error), at most 4 KiB.
void print(FILE *to, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A line read from a file or a command without the line end it came with
// (syslog ends each line itself; a format that wants one writes its own).
std::string line(std::string_view s);
}  // namespace klog
#endif

#endif
