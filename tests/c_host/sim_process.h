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

/* Sends one command and reads its one-line reply into `line`, without the
 * newline; 0 when the reply begins with `word`. */
static inline int sim_ask_line(SimProcess* sim, const char* command, const char* word, char* line, size_t size) {
  fprintf(sim->to, "%s\n", command);
  fflush(sim->to);
  if (fgets(line, (int)size, sim->from) == NULL) return -1;
  line[strcspn(line, "\n")] = '\0';
  return strncmp(line, word, strlen(word)) == 0 ? 0 : -1;
}

/* Hands one frame to the simulated hand's CAN side named by `command`
 * ("can" or "canfd"); `take` gets each frame it answers, at most 64 bytes
 * each. */
typedef void (*SimTakeFrame)(uint32_t id, const uint8_t* data, size_t len);
static inline void sim_exchange_frame(SimProcess* sim, const char* command, uint32_t id, const uint8_t* data,
                                      size_t len, SimTakeFrame take) {
  char line[512];
  fprintf(sim->to, "%s %X", command, (unsigned)id);
  for (size_t i = 0; i < len; ++i) fprintf(sim->to, " %02X", data[i]);
  fputc('\n', sim->to);
  fflush(sim->to);
  long n = (fgets(line, sizeof line, sim->from) != NULL && strncmp(line, "FRAMES ", 7) == 0)
               ? strtol(line + 7, NULL, 10)
               : 0;
  for (; n > 0; --n) {
    uint8_t bytes[64];
    size_t count = 0;
    char *p, *end;
    if (fgets(line, sizeof line, sim->from) == NULL || strncmp(line, "FRAME ", 6) != 0) break;
    const uint32_t reply_id = (uint32_t)strtoul(line + 6, &p, 16);
    for (;;) {
      unsigned long b = strtoul(p, &end, 16);
      if (end == p || count == sizeof bytes) break;
      bytes[count++] = (uint8_t)b;
      p = end;
    }
    take(reply_id, bytes, count);
  }
}

static inline void sim_stop(SimProcess* sim) {
  fprintf(sim->to, "quit\n");
  fclose(sim->to);
  fclose(sim->from);
  waitpid(sim->pid, NULL, 0);
}

#endif
