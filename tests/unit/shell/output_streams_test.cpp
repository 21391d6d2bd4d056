#include "shell/output_streams.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace ondrel::shell;

namespace {

// One stream as the page and one producer see it: what each ask was
// answered, and how many bytes the producer still counts as not taken.
struct Page {
  OutputStreams streams;
  std::vector<OutputStreams::Answer> answers;
  size_t untaken = 0;
  int done = 0;

  bool push(const std::string& name, const std::string& bytes) {
    untaken += bytes.size();
    bool taken = streams.push(name, bytes, [this, n = bytes.size()] { untaken -= n; });
    if (!taken) untaken -= bytes.size();
    return taken;
  }
  void end(const std::string& name) {
    streams.end(name, [this] { ++done; });
  }
  void read(const std::string& name) {
    streams.read(name, [this](OutputStreams::Answer a) { answers.push_back(std::move(a)); });
  }
  std::string all_bytes() const {
    std::string out;
    for (const auto& a : answers) out += a.bytes;
    return out;
  }
};

}  // namespace

TEST(OutputStreams, BytesArriveWholeAndInOrderAndWaitForTheAsk) {
  Page p;
  p.streams.open("pty/a");
  EXPECT_TRUE(p.push("pty/a", "one "));
  EXPECT_TRUE(p.push("pty/a", "two "));
  // Held (and counted by the producer) until the page asks.
  EXPECT_EQ(p.streams.held("pty/a"), 8u);
  EXPECT_EQ(p.untaken, 8u);
  p.read("pty/a");
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(p.answers[0].bytes, "one two ");
  EXPECT_FALSE(p.answers[0].end);
  EXPECT_EQ(p.untaken, 0u);

  // An ask with nothing there waits for the next output.
  p.read("pty/a");
  EXPECT_EQ(p.answers.size(), 1u);
  EXPECT_TRUE(p.push("pty/a", "three"));
  ASSERT_EQ(p.answers.size(), 2u);
  EXPECT_EQ(p.all_bytes(), "one two three");
}

TEST(OutputStreams, OutputNobodyReadsIsNotTaken) {
  Page p;
  EXPECT_FALSE(p.push("pty/none", "x"));
  p.streams.open("pty/a");
  p.streams.close("pty/a");
  EXPECT_FALSE(p.push("pty/a", "x"));
  EXPECT_EQ(p.untaken, 0u);
  // An ask for a stream that is not open is answered as its end.
  p.read("pty/a");
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_TRUE(p.answers[0].end);
}

TEST(OutputStreams, TheEndIsToldAfterTheLastByteIsHandedOver) {
  Page p;
  p.streams.open("pty/a");
  p.push("pty/a", "last words");
  p.end("pty/a");
  EXPECT_EQ(p.done, 0);  // the page has not had the bytes yet
  EXPECT_FALSE(p.push("pty/a", "after the end"));
  p.read("pty/a");
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(p.answers[0].bytes, "last words");
  EXPECT_TRUE(p.answers[0].end);
  EXPECT_EQ(p.done, 1);

  // A waiting ask is answered by the end; a stream nobody reads ends at once.
  p.streams.open("pty/b");
  p.read("pty/b");
  p.end("pty/b");
  EXPECT_TRUE(p.answers.back().end);
  EXPECT_EQ(p.done, 2);
  p.end("pty/nobody");
  EXPECT_EQ(p.done, 3);
  // The stream is gone after its end: opened again, it starts afresh.
  p.streams.open("pty/a");
  EXPECT_TRUE(p.push("pty/a", "again"));
}

TEST(OutputStreams, LettingGoFreesTheHeldBytesAndTheProducer) {
  Page p;
  p.streams.open("pty/a");
  p.streams.open("pty/b");
  for (int i = 0; i < 64; ++i) p.push("pty/a", std::string(65536, 'x'));
  p.push("pty/b", "other");
  p.end("pty/a");
  p.read("pty/b");
  p.streams.close("pty/a");
  EXPECT_EQ(p.streams.held("pty/a"), 0u);
  EXPECT_EQ(p.untaken, 0u);
  EXPECT_EQ(p.done, 1);
  // Other streams are untouched.
  EXPECT_EQ(p.all_bytes(), "other");
  EXPECT_TRUE(p.push("pty/b", "more"));

  // A page that goes away lets every stream go and its waiting ask ends.
  p.read("pty/b");  // takes "more"
  p.read("pty/b");  // waits
  p.streams.close_all();
  EXPECT_TRUE(p.answers.back().end);
  EXPECT_FALSE(p.push("pty/b", "y"));
}

TEST(OutputStreams, AnswersAreBoundedAndANewerAskAnswersTheOlder) {
  Page p;
  p.streams.open("pty/a");
  const size_t piece = OutputStreams::kAnswerMax / 4;
  const size_t pieces = 4 + 3;
  for (size_t i = 0; i < pieces; ++i) p.push("pty/a", std::string(piece, static_cast<char>('a' + i)));
  p.read("pty/a");
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(p.answers[0].bytes.size(), OutputStreams::kAnswerMax);
  EXPECT_EQ(p.untaken, 3 * piece);
  p.read("pty/a");
  EXPECT_EQ(p.all_bytes().size(), pieces * piece);
  EXPECT_EQ(p.untaken, 0u);

  p.read("pty/a");
  p.read("pty/a");  // the first ask is answered with nothing, not lost
  ASSERT_EQ(p.answers.size(), 3u);
  EXPECT_EQ(p.answers[2].bytes, "");
  EXPECT_FALSE(p.answers[2].end);
  p.push("pty/a", "z");
  ASSERT_EQ(p.answers.size(), 4u);
  EXPECT_EQ(p.answers[3].bytes, "z");
}

namespace {

struct Frame {
  std::string name;
  std::string bytes;
  bool end = false;
  bool operator==(const Frame&) const = default;
};

// A gathered answer read back the way the page reads it.
std::vector<Frame> frames(const std::string& in) {
  std::vector<Frame> out;
  size_t at = 0;
  auto u32 = [&] {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(in.at(at++))) << (8 * i);
    return n;
  };
  while (at < in.size()) {
    Frame f;
    uint32_t k = u32();
    f.name = in.substr(at, k);
    at += k;
    f.end = in.at(at++) == 1;
    uint32_t n = u32();
    f.bytes = in.substr(at, n);
    at += n;
    out.push_back(f);
  }
  return out;
}

void gather(Page& p, std::vector<std::string> skip = {}, std::vector<std::string> prompt = {}) {
  p.streams.read_gathered(
      std::move(skip), [&p](OutputStreams::Answer a) { p.answers.push_back(std::move(a)); }, std::move(prompt));
}

}  // namespace

TEST(OutputStreams, OneGatheredAskTakesWhatEveryStreamHolds) {
  Page p;
  for (const char* n : {"pty/a", "pty/b", "pty/c", "pty/d"}) p.streams.open(n, true);
  // Read only by asks of its own: never taken by a gathered one.
  p.streams.open("pty/own");
  p.push("pty/own", "mine");
  p.push("pty/a", "a1");
  p.push("pty/a", "a2");
  p.push("pty/b", "b1");
  p.end("pty/b");
  p.push("pty/c", "c1");
  // A stream with an ask of its own is answered there; a skipped one waits.
  p.read("pty/d");
  gather(p, {"pty/c"});
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(frames(p.answers[0].bytes), (std::vector<Frame>{{"pty/a", "a1a2", false}, {"pty/b", "b1", true}}));
  EXPECT_FALSE(p.answers[0].end);
  EXPECT_EQ(p.done, 1);      // told once its last byte was handed over
  EXPECT_EQ(p.untaken, 6u);  // c1 and the other stream's bytes wait
  EXPECT_FALSE(p.push("pty/b", "after"));

  // Waiting: the next push to a stream it covers answers it, one frame.
  gather(p, {"pty/c"});
  EXPECT_EQ(p.answers.size(), 1u);
  p.push("pty/d", "d1");  // answers d's own ask
  p.push("pty/c", "c2");  // still skipped
  EXPECT_EQ(p.answers.size(), 2u);
  EXPECT_EQ(p.answers[1].bytes, "d1");
  p.push("pty/a", "a3");
  ASSERT_EQ(p.answers.size(), 3u);
  EXPECT_EQ(frames(p.answers[2].bytes), (std::vector<Frame>{{"pty/a", "a3", false}}));

  // Skipped no longer: what it held comes at once; an end alone is a frame.
  gather(p);
  ASSERT_EQ(p.answers.size(), 4u);
  EXPECT_EQ(frames(p.answers[3].bytes), (std::vector<Frame>{{"pty/c", "c1c2", false}}));
  gather(p);
  p.end("pty/a");
  ASSERT_EQ(p.answers.size(), 5u);
  EXPECT_EQ(frames(p.answers[4].bytes), (std::vector<Frame>{{"pty/a", "", true}}));
  EXPECT_EQ(p.untaken, 4u);
  EXPECT_EQ(p.streams.held("pty/own"), 4u);
}

TEST(OutputStreams, GatheredAnswersAreBoundedFairAndEndWithThePage) {
  Page p;
  p.streams.open("pty/a", true);
  p.streams.open("pty/b", true);
  const size_t piece = OutputStreams::kAnswerMax / 2;
  for (int i = 0; i < 4; ++i) p.push("pty/a", std::string(piece, 'a'));
  p.push("pty/b", "b");
  gather(p);
  ASSERT_EQ(p.answers.size(), 1u);
  auto first = frames(p.answers[0].bytes);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bytes.size(), 2 * piece);
  // The next answer starts after the stream served last: b is not held
  // behind a's flood.
  gather(p);
  auto second = frames(p.answers[1].bytes);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0], (Frame{"pty/b", "b", false}));

  // A newer ask answers the older with nothing; the page going away, as the end.
  gather(p);
  EXPECT_EQ(p.answers.size(), 3u);  // a's rest
  gather(p);
  EXPECT_EQ(p.answers.size(), 3u);  // nothing left: it waits
  gather(p);
  ASSERT_EQ(p.answers.size(), 4u);
  EXPECT_EQ(p.answers[3].bytes, "");
  EXPECT_FALSE(p.answers[3].end);
  p.streams.close_all();
  ASSERT_EQ(p.answers.size(), 5u);
  EXPECT_TRUE(p.answers[4].end);
  EXPECT_EQ(p.untaken, 0u);
}

TEST(OutputStreams, AFloodsAsksLingerForMoreAndAnEchoGoesAtOnce) {
  Page p;
  std::vector<std::function<void()>> turns;
  auto now = std::chrono::steady_clock::time_point{};
  p.streams.set_timer([&](std::chrono::milliseconds, std::function<void()> fn) { turns.push_back(std::move(fn)); },
                      [&] { return now; });
  p.streams.open("pty/a");
  auto ask = [&] { p.read("pty/a"); };
  auto last = [&] { return p.answers.back().bytes; };
  const std::string flood(OutputStreams::kFloodAnswer, 'f');
  const std::string full(OutputStreams::kGatherMin, 'g');

  // A first large answer goes at once; the next ask, soon after it, waits
  // for more until the timer turns.
  p.push("pty/a", flood);
  ask();
  ASSERT_EQ(p.answers.size(), 1u);
  ask();
  p.push("pty/a", "x");
  p.push("pty/a", "y");
  EXPECT_EQ(p.answers.size(), 1u);
  ASSERT_EQ(turns.size(), 1u);  // one timer per wait
  turns.front()();
  ASSERT_EQ(p.answers.size(), 2u);
  EXPECT_EQ(last(), "xy");

  // After that small answer, an echo goes at once.
  ask();
  p.push("pty/a", "e");
  ASSERT_EQ(p.answers.size(), 3u);

  // Enough held answers a lingering ask at once, as does the end.
  p.push("pty/a", flood);
  ask();
  ask();
  p.push("pty/a", full);
  ASSERT_EQ(p.answers.size(), 5u);
  EXPECT_EQ(last(), full);
  ask();
  p.push("pty/a", "z");
  EXPECT_EQ(p.answers.size(), 5u);
  p.end("pty/a");
  ASSERT_EQ(p.answers.size(), 6u);
  EXPECT_EQ(last(), "z");

  // Long after a large answer an ask does not wait.
  p.streams.open("pty/b");
  p.push("pty/b", flood);
  p.read("pty/b");
  now += OutputStreams::kFloodGap * 2;
  p.read("pty/b");
  p.push("pty/b", "late");
  ASSERT_EQ(p.answers.size(), 8u);
  EXPECT_EQ(p.untaken, 0u);
}

TEST(OutputStreams, GatheredAsksWaitOutAPauseButForAPromptStreamAnEndOrAFlood) {
  using std::chrono::milliseconds;
  Page p;
  std::vector<std::pair<milliseconds, std::function<void()>>> turns;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  p.streams.set_timer([&](milliseconds after, std::function<void()> fn) { turns.emplace_back(after, std::move(fn)); },
                      [&] { return now; });
  p.streams.open("pty/a", true);
  p.streams.open("pty/b", true);
  auto turn = [&] {
    auto fn = std::move(turns.front().second);
    turns.erase(turns.begin());
    fn();
  };
  auto last = [&] { return frames(p.answers.back().bytes); };
  const auto pause = OutputStreams::kTricklePause;

  // The first answer goes at once; an ask soon after it waits out the
  // pause, on one timer, and then takes all that came meanwhile.
  p.push("pty/a", "a1");
  gather(p);
  ASSERT_EQ(p.answers.size(), 1u);
  gather(p);
  p.push("pty/a", "a2");
  p.push("pty/b", "b1");
  now += milliseconds(10);
  p.push("pty/a", "a3");
  EXPECT_EQ(p.answers.size(), 1u);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].first, pause);
  now += pause - milliseconds(10);
  turn();
  ASSERT_EQ(p.answers.size(), 2u);
  EXPECT_EQ(last(), (std::vector<Frame>{{"pty/b", "b1", false}, {"pty/a", "a2a3", false}}));

  // A prompt stream's bytes (a key's echo) go at once, with the others'.
  gather(p, {}, {"pty/b"});
  p.push("pty/a", "x");
  EXPECT_EQ(p.answers.size(), 2u);
  p.push("pty/b", "echo");
  ASSERT_EQ(p.answers.size(), 3u);
  EXPECT_EQ(last(), (std::vector<Frame>{{"pty/b", "echo", false}, {"pty/a", "x", false}}));
  // The timer of that wait, turning during the next one, leaves it its
  // own pause.
  gather(p);
  p.push("pty/a", "y");
  now += milliseconds(5);
  turn();
  EXPECT_EQ(p.answers.size(), 3u);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].first, pause - milliseconds(5));
  now += pause;
  turn();
  ASSERT_EQ(p.answers.size(), 4u);
  EXPECT_EQ(last(), (std::vector<Frame>{{"pty/a", "y", false}}));

  // An end goes at once, and so do kGatherMin bytes.
  gather(p);
  p.push("pty/a", "z");
  p.end("pty/b");
  ASSERT_EQ(p.answers.size(), 5u);
  EXPECT_EQ(last(), (std::vector<Frame>{{"pty/b", "", true}, {"pty/a", "z", false}}));
  gather(p);
  const std::string full(OutputStreams::kGatherMin, 'g');
  p.push("pty/a", full);
  ASSERT_EQ(p.answers.size(), 6u);
  EXPECT_EQ(last().at(0).bytes.size(), full.size());

  // Long after the last answer an ask does not wait.
  now += pause * 2;
  gather(p);
  p.push("pty/a", "late");
  ASSERT_EQ(p.answers.size(), 7u);
  turns.clear();
  EXPECT_EQ(p.untaken, 0u);
}
