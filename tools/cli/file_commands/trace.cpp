// trace FILE: a recorded frame trace (what the tool's and the simulator's
// --trace write, read as --replay reads it) as the commands and replies it
// holds, in words: one line per exchange.
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "command_line/commands.h"
#include "common/hex.h"
#include "common/trace.h"
#include "formats/input_file.h"

namespace cmifare_cli {

using cmifare_tools::RecordedExchange;
using json = nlohmann::ordered_json;
using Frame = std::vector<uint8_t>;

namespace {

// The frame layout: start byte, length (byte 2 counts every byte), module,
// 00, status, command, then a reply's result byte, the payload, checksum.
constexpr uint8_t kStartByte = 0x1E;
constexpr size_t kLengthAt = 2, kStatusAt = 5, kCommandAt = 6, kResultAt = 7;
constexpr size_t kShortestFrame = 8;
constexpr uint8_t kReplyStatus = 0x01;
constexpr uint8_t kSeek = 0x30, kAuthenticate = 0x34, kRead = 0x35, kWrite = 0x36;
constexpr uint8_t kKeyA = 0x60, kKeyB = 0x61;
constexpr int kSuccess = 1;
// A reply later than the module's window of about a second was late.
constexpr double kReplyWindowSeconds = 1.0;

bool ChecksumHolds(const uint8_t *frame, size_t length) {
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < length; ++i) sum += frame[i];
  return static_cast<uint8_t>(sum) == frame[length - 1];
}

// The whole frames in `bytes` (a reply may come in pieces, or two in one
// read); bytes of no frame are skipped and counted in `stray`.
std::vector<Frame> Frames(const std::vector<uint8_t> &bytes, size_t *stray) {
  std::vector<Frame> frames;
  size_t skipped = 0, at = 0;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    const size_t length = left >= kShortestFrame ? bytes[at + kLengthAt] : 0;
    if (bytes[at] == kStartByte && length >= kShortestFrame && length <= left &&
        ChecksumHolds(bytes.data() + at, length)) {
      frames.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
      at += length;
      continue;
    }
    ++skipped;
    ++at;
  }
  *stray = skipped;
  return frames;
}

// The bytes between a frame's command (or result) byte and its checksum.
Frame Payload(const Frame &frame, size_t from) {
  return Frame(frame.begin() + from, frame.end() - 1);
}

std::string Hex(const Frame &bytes) {
  return bytes.empty() ? "" : HexDigits(bytes.data(), bytes.size());
}

std::string CommandNumber(uint8_t command) {
  char text[8];
  snprintf(text, sizeof text, "0x%02X", command);
  return text;
}

// What a command frame asks, in words, its fields into `record`.
std::string CommandInWords(const Frame &frame, json *record) {
  const Frame payload = Payload(frame, kCommandAt + 1);
  const uint8_t command = frame[kCommandAt];
  if (command == kSeek && payload.empty()) {
    (*record)["request"] = "seek";
    return "seek";
  }
  if (command == kAuthenticate && payload.size() == 8 &&
      (payload[1] == kKeyA || payload[1] == kKeyB)) {
    const std::string type = payload[1] == kKeyA ? "A" : "B";
    const std::string key = HexDigits(payload.data() + 2, 6);
    *record = {
        {"request", "authenticate"}, {"sector", payload[0]}, {"key_type", type}, {"key", key}};
    return "authenticate sector " + std::to_string(payload[0]) + " with key " + type + " " + key;
  }
  if ((command == kRead && payload.size() == 1) || (command == kWrite && payload.size() == 17)) {
    const bool read = command == kRead;
    *record = {{"request", read ? "read" : "write"}, {"block", payload[0]}};
    if (read) return "read block " + std::to_string(payload[0]);
    const std::string data = HexDigits(payload.data() + 1, 16);
    (*record)["data"] = data;
    return "write block " + std::to_string(payload[0]) + " " + data;
  }
  *record = {{"request", CommandNumber(command)}, {"payload", Hex(payload)}};
  return "command " + CommandNumber(command) + (payload.empty() ? "" : " " + Hex(payload));
}

// What a reply to `command` says, in words, its fields into `record`.
std::string ReplyInWords(const Frame &reply, uint8_t command, json *record) {
  std::string words;
  if (reply[kCommandAt] != command) {
    words = "a reply to command " + CommandNumber(reply[kCommandAt]) + ", ";
    (*record)["reply_to"] = CommandNumber(reply[kCommandAt]);
  }
  if (reply[kStatusAt] != kReplyStatus) {
    words += "status byte " + std::to_string(reply[kStatusAt]) + ", ";
    (*record)["status"] = reply[kStatusAt];
  }
  const bool has_result = reply.size() > kShortestFrame;
  const int result = has_result ? reply[kResultAt] : -1;
  words += ResultInWords(result);
  (*record)["result"] = has_result ? json(result) : json(nullptr);
  const Frame payload = has_result ? Payload(reply, kResultAt + 1) : Frame();
  if (payload.empty()) return words;
  (*record)["data"] = Hex(payload);
  const bool uid = command == kSeek && result == kSuccess;
  return words + "; " + (uid ? "card " + HexBytes(payload.data(), payload.size()) : Hex(payload));
}

// What came back after one exchange's command, as frames. A reply that
// came again only after the next command went out is told apart: the
// copy is taken from the next exchange's frames.
struct Answer {
  std::vector<Frame> frames;
  size_t stray = 0;               // bytes of no frame
  bool copy_of_previous = false;  // a copy of the reply before came first
  bool copied_later = false;      // this reply came again after the next command
};

std::vector<Answer> Answers(const std::vector<RecordedExchange> &exchanges) {
  std::vector<Answer> answers;
  for (const RecordedExchange &exchange : exchanges) {
    std::vector<uint8_t> received;
    for (const Frame &bytes : exchange.replies) {
      received.insert(received.end(), bytes.begin(), bytes.end());
    }
    Answer answer;
    answer.frames = Frames(received, &answer.stray);
    Answer *before = answers.empty() ? nullptr : &answers.back();
    if (before != nullptr && answer.frames.size() > 1 && !before->frames.empty() &&
        answer.frames.front() == before->frames.back()) {
      answer.frames.erase(answer.frames.begin());
      answer.copy_of_previous = before->copied_later = true;
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

// "1 byte", "13 bytes".
std::string ByteCount(size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// What else the line showed in an exchange: copies, other replies,
// time-outs, lateness, bytes of no frame.
std::vector<std::string> Marks(const RecordedExchange &exchange, const Answer &answer,
                               uint8_t command, json *record) {
  std::vector<std::string> marks;
  const std::vector<Frame> &frames = answer.frames;
  bool doubled = answer.copied_later;
  if (answer.copied_later) marks.push_back("doubled: the reply came again after the next command");
  for (size_t i = 1; i < frames.size(); ++i) {
    json other;
    const bool copy = frames[i] == frames.front();
    doubled = doubled || copy;
    marks.push_back(copy ? "doubled: the reply came again"
                         : "another reply came: " + ReplyInWords(frames[i], command, &other));
  }
  if (answer.copy_of_previous) marks.push_back("the copy of the reply before came first");
  (*record)["doubled"] = doubled;
  (*record)["copy_of_previous"] = answer.copy_of_previous;
  if (exchange.timeouts > 0) {
    marks.push_back(exchange.timeouts == 1 ? "a time-out"
                                           : std::to_string(exchange.timeouts) + " time-outs");
  }
  (*record)["timeouts"] = exchange.timeouts;
  const bool late = !frames.empty() && exchange.gap_seconds > kReplyWindowSeconds;
  if (late) {
    char gap[48];
    snprintf(gap, sizeof gap, "late: %.3f s after the command", exchange.gap_seconds);
    marks.push_back(gap);
  }
  (*record)["late"] = late;
  // With no frame at all, the bytes were the reply, told as corrupt.
  if (answer.stray > 0 && !frames.empty()) {
    marks.push_back(ByteCount(answer.stray) + " of no frame");
    (*record)["stray_bytes"] = answer.stray;
  }
  return marks;
}

// One exchange in words: the command, its reply, and the marks.
std::string ExchangeInWords(const RecordedExchange &exchange, const Answer &answer, json *record) {
  size_t stray = 0;
  const std::vector<Frame> sent = Frames(exchange.command, &stray);
  if (sent.size() != 1 || stray != 0) {
    (*record)["sent"] = Hex(exchange.command);
    return "a command that is no frame: " +
           HexBytes(exchange.command.data(), exchange.command.size());
  }
  const uint8_t command = sent[0][kCommandAt];
  json asked;
  std::string line = CommandInWords(sent[0], &asked);
  record->update(asked);
  if (answer.frames.empty()) {
    // As the tool says it live: bytes came, but made no frame.
    const bool corrupt = answer.stray > 0;
    line += corrupt ? ": a corrupt reply (bad checksum or length): " + ByteCount(answer.stray)
                    : ": no reply";
    (*record)["result"] = nullptr;
    if (corrupt) (*record)["corrupt_reply_bytes"] = answer.stray;
  } else {
    json replied;
    line += ": " + ReplyInWords(answer.frames.front(), command, &replied);
    record->update(replied);
  }
  for (const std::string &mark : Marks(exchange, answer, command, record)) line += "; " + mark;
  return line;
}

}  // namespace

int TraceCommand(Invocation &run) {
  if (!Operands(run, 1, 1)) return Usage(run, "trace takes FILE (- for standard input)");
  const std::string &path = Operand(run, 0);
  std::string text, error;
  std::vector<cmifare_tools::TraceEntry> entries;
  std::vector<RecordedExchange> exchanges;
  if (!ReadInput(path, &text, &error, nullptr, kTraceLimit) ||
      !cmifare_tools::ParseTrace(text, InputName(path), &entries, &error) ||
      !cmifare_tools::GroupExchanges(entries, InputName(path), &exchanges, &error)) {
    run.output.Error(error);
    return kUsage;
  }
  const std::vector<Answer> answers = Answers(exchanges);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    char time[24];
    snprintf(time, sizeof time, "%10.6f  ", exchanges[i].seconds);
    json record = {{"seconds", exchanges[i].seconds}, {"line", exchanges[i].line}};
    run.output.Text(time + ExchangeInWords(exchanges[i], answers[i], &record));
    run.output.Record(record);
  }
  return kDone;
}

}  // namespace cmifare_cli
