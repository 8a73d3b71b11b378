// Ten thousand card commands against the simulated module, one in a hundred
// with a fault in its reply: every result is the one the fault calls for,
// and the process's descriptors and memory stay where they were.
#include <dirent.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "cmifare.h"
#include "simulator.h"
#include "support/fake_jni.h"
#include "support/peer_line.h"

namespace {

using namespace cmifare_tools;

constexpr int kCommandsPerFault = 2000;
constexpr int kFaultEvery = 100;

int OpenDescriptors() {
  DIR *directory = opendir("/proc/self/fd");
  int count = 0;
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

// A line of /proc/self/status, in kB.
long StatusKb(const char *field) {
  FILE *status = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, field, strlen(field)) == 0) kb = atol(line + strlen(field) + 1);
  }
  fclose(status);
  return kb;
}

// The size of the address space, summed over the mappings: under the
// emulator, /proc/self/status describes the emulator and /proc/self/maps
// this program.
long MappedKb() {
  FILE *maps = fopen("/proc/self/maps", "r");
  char line[512];
  unsigned long long total = 0;
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start, end;
    if (sscanf(line, "%llx-%llx", &start, &end) == 2) total += end - start;
  }
  fclose(maps);
  return static_cast<long>(total / 1024);
}

struct Usage {
  int descriptors = OpenDescriptors();
  long resident_kb = StatusKb("VmRSS");
  long virtual_kb = MappedKb();
};

// What the reply of one command turns into, by command.
struct FaultCase {
  const char *fault;
  jint seek, verify, read, write;  // results of a faulted command
};

// A cycle of seven commands, so that the faulted hundredth command falls
// on each of them in turn.
enum Step { kSeek, kVerify, kWrite, kRead };
constexpr Step kCycle[] = {kSeek, kVerify, kWrite, kRead, kVerify, kWrite, kRead};

class Soak : public PeerLine {
 protected:
  jint Run(Step step, int command_number) {
    JNIEnv *env = jni_.env();
    switch (step) {
      case kSeek:
        return Java_android_zarn_Cmifare_seek(env, nullptr, uid_.handle());
      case kVerify:
        return Java_android_zarn_Cmifare_verifyMifareCard(env, nullptr, 1, 0x60, key_.handle(), 6);
      case kWrite:
        block_.contents.assign(16, static_cast<jbyte>(command_number));
        written_ = block_.contents;
        return Java_android_zarn_Cmifare_writeMifareCard(env, nullptr, 4, block_.handle(), 16);
      case kRead:
        block_.contents.assign(16, 0);
        return Java_android_zarn_Cmifare_readMifareCard(env, nullptr, 4, block_.handle());
    }
    return 0;
  }

  static jint Expected(const FaultCase &c, Step step, bool faulted) {
    const jint fine[] = {1, 0, 0, 16};
    const jint bad[] = {c.seek, c.verify, c.write, c.read};
    return faulted ? bad[step] : fine[step];
  }

  // Serves `kCommandsPerFault` commands, every hundredth with `c.fault`;
  // returns how many results were not the expected ones.
  int Session(const FaultCase &c) {
    SimulatorOptions options;
    int every;
    EXPECT_TRUE(
        ParseFault(std::to_string(kFaultEvery) + ":" + c.fault, &every, &options.periodic_fault));
    options.fault_every = every;
    // The module runs in a child process, so that only the library and
    // this test count towards this process's memory.
    const pid_t module = fork();
    if (module == 0) {
      Simulator simulator(ReaderModule(Card::FactoryFresh(), true), options);
      const std::atomic<bool> never{false};
      simulator.Serve(line_.master(), never);
      _exit(0);
    }
    OpenPort();

    int wrong = 0;
    for (int number = 1; number <= kCommandsPerFault; ++number) {
      const Step step = kCycle[(number - 1) % std::size(kCycle)];
      const bool faulted = number % kFaultEvery == 0;
      const jint result = Run(step, number);
      bool right = result == Expected(c, step, faulted);
      if (step == kRead && result == 16) right = right && block_.contents == written_;
      if (!right && ++wrong <= 5) {
        ADD_FAILURE() << c.fault << ": command " << number << " gave " << result;
      }
      if (number == 500 && !settled_) {
        settled_ = true;
        settled_usage_ = Usage();
      }
      if (number == kCommandsPerFault) last_usage_ = Usage();
    }
    Api_CloseSerial();
    kill(module, SIGKILL);
    waitpid(module, nullptr, 0);
    return wrong;
  }

  FakeJni jni_;
  FakeArray uid_{8}, key_{std::vector<jbyte>(6, -1)}, block_{16};
  std::vector<jbyte> written_ = std::vector<jbyte>(16, 0);
  bool settled_ = false;
  Usage settled_usage_, last_usage_;
};

TEST_F(Soak, TenThousandCommandsWithAFaultInEveryHundredthReply) {
  const FaultCase kCases[] = {
      {"status=2", -1, -1, -1, -1},
      {"module=6", -1, -1, -1, -1},
      {"result=2", 2, -1, -1, -1},
      {"split=3", 1, 0, 16, 0},
      {"garbage=1E 00 03 62 1E 1E 09 1E 1E 1E 1E 1E 00", 1, 0, 16, 0},
  };
  for (const FaultCase &c : kCases) {
    EXPECT_EQ(Session(c), 0) << c.fault;
    printf("%s: %ld kB\n", c.fault, last_usage_.resident_kb);
  }

  const Usage &after = last_usage_;
  EXPECT_GT(after.descriptors, 3);  // the count is real: at least the standard three and the port
  EXPECT_EQ(after.descriptors, settled_usage_.descriptors);
  // The sanitizer's quarantine holds freed memory for a while; under the
  // emulator, the resident figure is the emulator's, not this program's.
#ifndef CMIFARE_TEST_SANITIZED
#ifndef CMIFARE_TEST_UNDER_EMULATOR
  EXPECT_LE(after.resident_kb - settled_usage_.resident_kb, 64)
      << "resident memory grew from " << settled_usage_.resident_kb << " kB";
#endif
  EXPECT_EQ(after.virtual_kb, settled_usage_.virtual_kb);
#endif
  RecordProperty("descriptors", after.descriptors);
  RecordProperty("resident_kb", static_cast<int>(after.resident_kb));
  printf("after %d commands: %d descriptors, %ld kB resident (%+ld kB), %ld kB virtual (%+ld kB)\n",
         static_cast<int>(std::size(kCases)) * kCommandsPerFault, after.descriptors,
         after.resident_kb, after.resident_kb - settled_usage_.resident_kb, after.virtual_kb,
         after.virtual_kb - settled_usage_.virtual_kb);
}

}  // namespace
