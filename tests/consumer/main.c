/* The C interface as a C user meets it first, against the home the default rules give (ORV_HOME):
 * the same steps and the same line as the C++ consumer. */
#include <stdio.h>

#include <orv/orv.h>

static int failed(const char* step, orv_error* error) {
    fprintf(stderr, "%s: %s\n", step, orv_error_message(error));
    orv_error_free(error);
    return 1;
}

int main(void) {
    orv_home* home = NULL;
    orv_agent* agent = NULL;
    orv_commit_result* result = NULL;
    orv_home_status* status = NULL;
    orv_error* error = NULL;
    if (orv_home_open(NULL, &home, &error) != ORV_OK) {
        return failed("open", error);
    }
    if (orv_agent_ensure(home, "quill", &agent, &error) != ORV_OK) {
        return failed("ensure", error);
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/notes.md", agent->worktree);
    FILE* notes = fopen(path, "w");
    if (notes == NULL || fputs("from a C consumer\n", notes) < 0 || fclose(notes) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    const char* paths[] = {"notes.md"};
    if (orv_commit(home, "quill", paths, 1, "consumer commit", &result, &error) != ORV_OK) {
        return failed("commit", error);
    }
    if (orv_home_status_get(home, 0, &status, &error) != ORV_OK) {
        return failed("status", error);
    }
    if (result->commit == NULL || status->agent_count != 1) {
        fprintf(stderr, "no commit, or not one agent\n");
        return 1;
    }
    printf("committed on %s; sync %s\n", status->agents[0].branch,
           orv_sync_state_word(status->sync_state));
    orv_home_status_free(status);
    orv_commit_result_free(result);
    orv_agent_free(agent);
    orv_home_close(home);
    return 0;
}
