// Runs a program of the build (under the emulator in a cross build) with
// its standard output and standard error captured.
#ifndef CMIFARE_TESTS_TOOL_RUN_H
#define CMIFARE_TESTS_TOOL_RUN_H

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ToolRun {
  int status;  // the exit status, or -1 when it did not exit normally
  std::string out, err;
};

// `command` is a '|'-separated list: the emulator and its options, if any,
// then the program.
inline ToolRun RunTool(const std::string &command, const std::vector<std::string> &arguments) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t end; (end = command.find('|', start)) != std::string::npos; start = end + 1) {
    words.push_back(command.substr(start, end - start));
  }
  words.push_back(command.substr(start));
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun run{-1, "", ""};
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *texts[2] = {&run.out, &run.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(streams, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
        continue;
      }
      close(streams[i].fd);
      streams[i].fd = -1;
      --open_streams;
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

#endif  // CMIFARE_TESTS_TOOL_RUN_H
