// JSON from a file that others may put in place, read as kos::fopen_regular
// reads it: only a regular file, never waited on. For the programs that
// parse with jansson.
#pragma once

#include <jansson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/os.h"

namespace kos {

// The error jansson gives for a file that does not open, from errno.
inline void json_open_error(json_error_t *err, const char *path) {
    const int e = errno;
    memset(err, 0, sizeof *err);
    err->line = err->column = -1;
    snprintf(err->source, sizeof err->source, "%s", "<path>");
    snprintf(err->text, sizeof err->text, "unable to open %.100s: %s", path, strerror(e));
    errno = e;
}

// json_load_file's result and error for a file that opens; a file that does
// not open (missing, or refused) fails as jansson tells a missing one.
inline json_t *load_json_file(const char *path, size_t flags, json_error_t *err) {
    FILE *fp = fopen_regular(path);
    if (!fp) {
        if (err) json_open_error(err, path);
        return nullptr;
    }
    json_t *root = json_loadf(fp, flags, err);
    fclose(fp);
    return root;
}

}  // namespace kos
