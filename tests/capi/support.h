/*
 * What the C interface's test program needs around the library: checks that count failures,
 * a private temporary directory, files, the environment, and a bare repository to sync to; for
 * Linux and Windows alike, in plain C99.
 */
#pragma once

#include <stddef.h>

#include <orv/orv.h>

enum { PATH_ROOM = 1024 };

/* Checks: a failed one prints what was expected, under the running case's name, and counts. */
void begin_case(const char* name);
int failures(void);
int expect(int ok, const char* what);
/* The call's code against the expected one; an unexpected failure prints the library's words. */
int expect_code(orv_code got, orv_code want, const orv_error* error, const char* what);
int expect_text(const char* got, const char* want, const char* what);
int contains(const char* text, const char* part);

/* A fresh directory of its own under the system's temporary directory; 0 when none can be had. */
int make_temp_dir(char* out, size_t room);
/* Removes a tree the test made, read-only files included (git makes its objects read-only). */
void remove_tree(const char* path);

void join_path(char* out, size_t room, const char* dir, const char* name);
int path_exists(const char* path);
int write_text(const char* path, const char* text);
/* The file's first line, without its end; "" when it cannot be read. */
void read_line(const char* path, char* out, size_t room);

/* An empty bare git repository at `path`, as `git init --bare` leaves one, made without git. */
int make_bare_repository(const char* path);

/* The environment: a variable set or removed, and put back as it was. */
typedef struct saved_env {
    char name[64];
    int was_set;
    char value[PATH_ROOM];
} saved_env;
void save_env(saved_env* saved, const char* name);
void set_env(const char* name, const char* value);
void restore_env(const saved_env* saved);
