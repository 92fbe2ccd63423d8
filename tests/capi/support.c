/*
 * Counts and prints failed checks, and gives the C tests their directories, files, bare
 * repositories and environment changes on Windows and POSIX. A failed check does not stop the
 * program: it prints the running case's name and adds to one static total, which a caller compares
 * before and after a case. The name and total have no lock, so checks belong on one thread.
 * Environment changes go in the order save_env, set_env, restore_env.
 */
#include "support.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

static const char* running_case = "";
static int failed_checks = 0;

void begin_case(const char* name) {
    /* Keeps the pointer, not a copy, so the name must outlive the case. */
    running_case = name;
}

int failures(void) {
    return failed_checks;
}

int expect(int ok, const char* what) {
    if (!ok) {
        ++failed_checks;
        fprintf(stderr, "FAILED [%s]: %s\n", running_case, what);
    }
    return ok;
}

int expect_code(orv_code got, orv_code want, const orv_error* error, const char* what) {
    if (got == want) {
        return 1;
    }
    ++failed_checks;
    fprintf(stderr, "FAILED [%s]: %s: code %d, expected %d (%s)\n", running_case, what, (int)got,
            (int)want, error != NULL ? orv_error_message(error) : "no error object");
    return 0;
}

int expect_text(const char* got, const char* want, const char* what) {
    /* Two NULLs are equal, but NULL never equals an empty string. */
    const int same =
        (got == NULL && want == NULL) || (got != NULL && want != NULL && strcmp(got, want) == 0);
    if (!same) {
        ++failed_checks;
        fprintf(stderr, "FAILED [%s]: %s: \"%s\", expected \"%s\"\n", running_case, what,
                got != NULL ? got : "(null)", want != NULL ? want : "(null)");
    }
    return same;
}

int contains(const char* text, const char* part) {
    return text != NULL && strstr(text, part) != NULL;
}

static int make_dir(const char* path) {
#ifdef _WIN32
    return _mkdir(path) == 0;
#else
    return mkdir(path, 0700) == 0;
#endif
}

int make_temp_dir(char* out, size_t room) {
#ifdef _WIN32
    char base[MAX_PATH + 1];
    /* The path returned ends in a backslash, so the format below adds no separator. */
    const DWORD length = GetTempPathA(sizeof base, base);
    if (length == 0 || length > MAX_PATH) {
        return 0;
    }
    /* make_dir fails on a directory that already exists, which moves on to the next number. */
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        snprintf(out, room, "%sorv-c-test-%lu-%u", base, (unsigned long)GetCurrentProcessId(),
                 attempt);
        if (make_dir(out)) {
            return 1;
        }
    }
    return 0;
#else
    const char* base = getenv("TMPDIR");
    /* mkdtemp replaces the six X's in place. An empty TMPDIR counts as unset. */
    snprintf(out, room, "%s/orv-c-test-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp");
    return mkdtemp(out) != NULL;
#endif
}

/* Empties a directory before removing it, since rmdir takes only empty ones. Files are made
   writable first because Windows does not delete read-only ones. */
void remove_tree(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        DIR* dir = opendir(path);
        if (dir != NULL) {
            struct dirent* entry;
            while ((entry = readdir(dir)) != NULL) {
                /* Following "." would recurse without end, and ".." would climb out of the tree. */
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                    continue;
                }
                char child[PATH_ROOM];
                join_path(child, sizeof child, path, entry->d_name);
                remove_tree(child);
            }
            closedir(dir);
        }
        (void)rmdir(path);
        return;
    }
    (void)chmod(path, S_IRUSR | S_IWUSR);
    (void)remove(path);
}

void join_path(char* out, size_t room, const char* dir, const char* name) {
    snprintf(out, room, "%s/%s", dir, name);
}

int path_exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

int write_text(const char* path, const char* text) {
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        return 0;
    }
    const size_t length = strlen(text);
    const int written = fwrite(text, 1, length, file) == length;
    /* fclose comes first so the file is closed even after a short write; buffered data may also
       fail only at that point. */
    return fclose(file) == 0 && written;
}

void read_line(const char* path, char* out, size_t room) {
    out[0] = '\0';
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return;
    }
    if (fgets(out, (int)room, file) == NULL) {
        out[0] = '\0';
    }
    fclose(file);
    /* Without a line ending strcspn gives the full length, and the text stays whole. */
    out[strcspn(out, "\r\n")] = '\0';
}

int make_bare_repository(const char* path) {
    /* Parents come before children because make_dir creates one level; the empty name is the
       repository directory itself. */
    static const char* const dirs[] = {"", "objects", "refs", "refs/heads", "refs/tags"};
    char place[PATH_ROOM];
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        join_path(place, sizeof place, path, dirs[i]);
        if (!make_dir(place)) {
            return 0;
        }
    }
    join_path(place, sizeof place, path, "HEAD");
    if (!write_text(place, "ref: refs/heads/main\n")) {
        return 0;
    }
    join_path(place, sizeof place, path, "config");
    return write_text(place, "[core]\n\trepositoryformatversion = 0\n\tbare = true\n");
}

void save_env(saved_env* saved, const char* name) {
    snprintf(saved->name, sizeof saved->name, "%s", name);
    /* Copied because a later change to the environment may invalidate getenv's pointer. */
    const char* value = getenv(name);
    saved->was_set = value != NULL;
    snprintf(saved->value, sizeof saved->value, "%s", value != NULL ? value : "");
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
    /* The C runtime's copy and the process's own block, which the library reads. */
    (void)_putenv_s(name, value != NULL ? value : "");
    (void)SetEnvironmentVariableA(name, value);
#else
    if (value != NULL) {
        (void)setenv(name, value, 1);
    } else {
        (void)unsetenv(name);
    }
#endif
}

void restore_env(const saved_env* saved) {
    /* NULL removes a variable that was not set before, where an empty string would leave it
       defined on POSIX. */
    set_env(saved->name, saved->was_set ? saved->value : NULL);
}
