#pragma once
// A real desktop sound server for one test, private to this test process: PulseAudio, or
// PipeWire with WirePlumber and pipewire-pulse on a private D-Bus session bus. Either has one
// null sink "qv" (float32, 48 kHz, stereo) as its default sink; nothing needs a desktop session,
// and it runs as root.
//
//   SoundServer server(SoundServer::Kind::PipeWire);  // started and ready, or throws
//   server.UseForSdl();            // SDL's next audio start plays to it
//   MonitorRecording heard(server);  // records what the sink plays (parec on qv.monitor)
//   ... play ...
//   heard.Stop(); heard.Samples();   // float32 stereo at 48 kHz, heard.TimeOfFrame(i)
//   server.SinkState();            // "RUNNING", "IDLE" or "SUSPENDED" (pactl)
//   server.Kill(); server.Restart();   // kill -9 of the server's processes, then again
//
// The constructor throws std::runtime_error, with the servers' logs, when a server cannot
// start: a test that needs one fails rather than skips. Everything runs under a scratch folder
// of its own in /tmp (HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME, the sockets, the logs), unique per
// instance. Every process is a ChildProcess: killed with its group by the destructor, and by
// the kernel if the test process dies.
//
// SDL picks its driver and server once per start of its audio subsystem: UseForSdl() sets the
// environment and, if SDL's audio is up, shuts it down so that the next open starts it again.
// Call it with no SDL audio device open.
//
// Threads: every call from one thread, the one that made it.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

class SoundServer {
 public:
  enum class Kind { PulseAudio, PipeWire };

  struct Options {
    // Seconds an idle sink waits before it suspends; 0: it never suspends (the sink stays
    // RUNNING or IDLE while nothing plays).
    int suspend_after_s = 0;
  };

  // The sink's name; its monitor is Sink() + ".monitor".
  static constexpr const char *kSink = "qv";
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;

  explicit SoundServer(Kind kind) : SoundServer(kind, Options{}) {}
  SoundServer(Kind kind, Options options);
  ~SoundServer();
  SoundServer(const SoundServer &) = delete;
  SoundServer &operator=(const SoundServer &) = delete;

  Kind kind() const { return kind_; }
  // "PulseAudio" or "PipeWire".
  static const char *Name(Kind kind);
  const char *Name() const { return Name(kind_); }
  // The installed WirePlumber's version ("0.5.8"), and whether it is configured by SPA-JSON
  // fragments (0.5 on) rather than Lua (0.4): the private server is set up the way it reads.
  static std::string WirePlumberVersion();
  static bool WirePlumberReadsSpaJson();
  // SDL's name of the matching driver: "pulseaudio" or "pipewire".
  const char *SdlDriver() const;

  // "NAME=value" entries that make a program (SDL, pactl, parec) use this server.
  std::vector<std::string> ClientEnv() const;
  // Sets ClientEnv() in this process and makes SDL's next audio start use it.
  void UseForSdl() const;
  // The same through the pulse protocol, as SDL 2 does by itself on a PipeWire desktop (its
  // pulseaudio driver comes first): on PipeWire, SDL's pulseaudio driver and pipewire-pulse.
  void UseForSdlThroughPulse() const;
  // The pulse protocol address (pipewire-pulse's on PipeWire), for pactl and parec.
  std::string PulseServer() const;

  // Runs `pactl args...` against the server; its stdout. Throws when pactl fails.
  std::string Pactl(const std::vector<std::string> &args) const;
  // The sink's state as `pactl list short sinks` shows it; empty when the server is down.
  std::string SinkState() const;
  // Waits up to `cap` for SinkState() == state.
  bool WaitSinkState(const std::string &state, std::chrono::milliseconds cap) const;

  // The process ids of the server proper (pulseaudio; pipewire, wireplumber, pipewire-pulse).
  std::vector<pid_t> ServerPids() const;
  // Whether the processes that carry the sound (pulseaudio; pipewire, pipewire-pulse) each run
  // a thread above normal priority, as a desktop gives them through RealtimeKit. They raise
  // themselves as root or as far as this user's rtprio and nice limits allow.
  bool RunsRaised() const;
  // SIGKILL to the server's processes (D-Bus stays), as a crash would end them.
  void Kill();
  // Starts the server again (after Kill) at the same addresses; throws as the constructor does.
  void Restart();

  // The servers' output so far, for a failure's message.
  std::string Logs() const;
  // The scratch folder.
  const std::string &Dir() const { return dir_; }

 private:
  void Start();
  void StartPulseAudio();
  void StartPipeWire();
  void WaitReady();
  std::vector<std::string> ServerEnv() const;
  // `env_changes` replace entries of ServerEnv() by name.
  ChildProcess Spawn(const std::vector<std::string> &argv, const std::string &log,
                     const std::vector<std::string> &env_changes = {}) const;

  Kind kind_;
  Options options_;
  std::string dir_;
  ChildProcess dbus_;
  std::vector<ChildProcess> servers_;
};

// A thread as the kernel reports it (/proc/<pid>/task/<tid>/stat, and sched_getscheduler for
// the flag, which the stat line leaves out).
struct ThreadPriority {
  std::string name;
  int nice = 0;
  int policy = 0;              // SCHED_OTHER, SCHED_FIFO, SCHED_RR, ...
  bool reset_on_fork = false;  // SCHED_RESET_ON_FORK: what it forks starts unraised
  // Real-time, or a negative nice value.
  bool Raised() const;
};
// Every thread of process `pid`; empty when it is gone.
std::vector<ThreadPriority> ThreadsOf(pid_t pid);

// A server and the SDL driver that plays to it: SDL's own driver for the server, or on PipeWire
// also SDL's pulseaudio driver to pipewire-pulse, which SDL 2 takes by itself on a PipeWire
// desktop (its pulseaudio driver comes first).
struct SoundOutput {
  SoundServer::Kind kind;
  bool through_pulse;
  // "PulseAudio", "PipeWire" or "PipeWireThroughPulse".
  std::string Name() const {
    return std::string(SoundServer::Name(kind)) +
           (kind == SoundServer::Kind::PipeWire && through_pulse ? "ThroughPulse" : "");
  }
  void Use(const SoundServer &server) const {
    if (through_pulse)
      server.UseForSdlThroughPulse();
    else
      server.UseForSdl();
  }
};

// Its name in a test's parameters.
inline void PrintTo(const SoundOutput &out, std::ostream *os) {
  *os << out.Name();
}
