// Runs a program of the build (under the emulator in a cross build) with
// its standard output and standard error captured.
#ifndef CMIFARE_TESTS_TOOL_RUN_H
#define CMIFARE_TESTS_TOOL_RUN_H

#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ToolRun {
  int status;  // the exit status, or -1 when it did not exit normally
  std::string out, err;
  double seconds = 0;      // from start to exit
  double cpu_seconds = 0;  // user and system time of the program
  double first_out = -1;   // when its first output came, from the start; -1 for none
};

inline double SecondsSince(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The words of `command`, a '|'-separated list (the emulator and its
// options, if any, then the program), then `arguments`.
inline std::vector<std::string> CommandWords(const std::string &command,
                                             const std::vector<std::string> &arguments) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t end; (end = command.find('|', start)) != std::string::npos; start = end + 1) {
    words.push_back(command.substr(start, end - start));
  }
  words.push_back(command.substr(start));
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

// An argv for execvp, pointing into `words`.
inline std::vector<char *> Argv(std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  return argv;
}

inline ToolRun RunTool(const std::string &command, const std::vector<std::string> &arguments) {
  std::vector<std::string> words = CommandWords(command, arguments);
  std::vector<char *> argv = Argv(words);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe failed"};
  timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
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
  ToolRun run{-1, "", "", 0, 0, -1};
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
        if (i == 0 && run.first_out < 0) run.first_out = SecondsSince(started);
        texts[i]->append(chunk, static_cast<size_t>(got));
        continue;
      }
      close(streams[i].fd);
      streams[i].fd = -1;
      --open_streams;
    }
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  run.seconds = SecondsSince(started);
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A program run until this is destroyed, that says "ready" on standard
// output once it serves (the simulator): `command` as for RunTool.
class ReadyProgram {
 public:
  // Starts it with `arguments` and waits until it says it is ready.
  ReadyProgram(const std::string &command, const std::vector<std::string> &arguments) {
    std::vector<std::string> words = CommandWords(command, arguments);
    std::vector<char *> argv = Argv(words);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    char ready[6] = {};
    ready_ = read(out[0], ready, 5) == 5 && std::string(ready) == "ready";
    close(out[0]);
  }
  ~ReadyProgram() {
    if (pid_ <= 0) return;  // never started: kill(-1) would signal every process
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ReadyProgram(const ReadyProgram &) = delete;
  ReadyProgram &operator=(const ReadyProgram &) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

#endif  // CMIFARE_TESTS_TOOL_RUN_H
