/* Starts the simulated hand program and talks to it over its standard streams. */
#ifndef NIMBAL_TEST_SIM_PROCESS_H
#define NIMBAL_TEST_SIM_PROCESS_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

typedef struct SimProcess {
  pid_t pid;
  FILE* to;
  FILE* from;
  char path[300]; /* as long as a reply line: never cut */
} SimProcess;

static inline int sim_start(SimProcess* sim, const char* program) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  sim->pid = fork();
  if (sim->pid < 0) return -1;
  if (sim->pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(program, program, (char*)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  sim->to = fdopen(in[1], "w");
  sim->from = fdopen(out[0], "r");
  char line[300];
  if (fgets(line, sizeof line, sim->from) == NULL || strncmp(line, "PTY ", 4) != 0) return -1;
  line[strcspn(line, "\n")] = '\0';
  size_t len = strlen(line + 4);
  if (len >= sizeof sim->path) return -1;
  memcpy(sim->path, line + 4, len + 1);
  return 0;
}

/* Sends one command and returns the number after the reply's first word. */
static inline long sim_query(SimProcess* sim, const char* command) {
  char line[300];
  fprintf(sim->to, "%s\n", command);
  fflush(sim->to);
  if (fgets(line, sizeof line, sim->from) == NULL) return -1;
  const char* space = strchr(line, ' ');
  return space ? strtol(space + 1, NULL, 10) : -1;
}

static inline void sim_stop(SimProcess* sim) {
  fprintf(sim->to, "quit\n");
  fclose(sim->to);
  fclose(sim->from);
  waitpid(sim->pid, NULL, 0);
}

#endif
