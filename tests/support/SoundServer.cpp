#include "tests/support/SoundServer.h"

#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// A server on a loaded machine may take seconds to come up; a broken one never does.
constexpr auto kReadyCap = std::chrono::seconds(20);
constexpr auto kReadyPoll = std::chrono::milliseconds(50);

// The null sink, made by pipewire itself; WirePlumber links SDL's stream to it as the default.
constexpr const char *kPipeWireSink = R"(context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "qv"
      node.description = "qv null sink"
      media.class      = "Audio/Sink"
      audio.format     = "F32"
      audio.rate       = 48000
      audio.channels   = 2
      audio.position   = [ FL FR ]
      object.linger    = true
      session.suspend-timeout-seconds = SUSPEND
    }
  }
]
)";

// WirePlumber's Bluetooth monitor stays off: the tests need no Bluetooth, and it wants
// systemd-logind, without which (a container, a chroot) WirePlumber exits at start.
constexpr const char *kWirePlumberNoBluetooth = "bluez_monitor.enabled = false\n";

std::string MakeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-sound-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  for (const char *sub : {"home", "run", "config/pipewire/pipewire.conf.d",
                          "config/wireplumber/bluetooth.lua.d"})
    std::filesystem::create_directories(tmpl + "/" + sub);
  chmod((tmpl + "/run").c_str(), 0700);
  return tmpl;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

const char *SoundServer::Name(Kind kind) {
  return kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire";
}

const char *SoundServer::SdlDriver() const {
  return kind_ == Kind::PulseAudio ? "pulseaudio" : "pipewire";
}

SoundServer::SoundServer(Kind kind, Options options)
    : kind_(kind), options_(options), dir_(MakeDir()) {
  try {
    if (kind_ == Kind::PipeWire) {
      std::string conf = kPipeWireSink;
      conf.replace(conf.find("SUSPEND"), 7, std::to_string(options_.suspend_after_s));
      std::ofstream(dir_ + "/config/pipewire/pipewire.conf.d/qv-null-sink.conf") << conf;
      std::ofstream(dir_ + "/config/wireplumber/bluetooth.lua.d/60-qv-no-bluetooth.lua")
          << kWirePlumberNoBluetooth;
      ChildProcess::Options o;
      o.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                "--address=unix:path=" + dir_ + "/bus"};
      o.env = ServerEnv();
      o.log = dir_ + "/dbus.log";
      dbus_ = ChildProcess(o);
    }
    Start();
  } catch (...) {
    servers_.clear();
    dbus_.Kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

SoundServer::~SoundServer() {
  servers_.clear();
  dbus_.Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> SoundServer::ServerEnv() const {
  return {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run",
          "XDG_CONFIG_HOME=" + dir_ + "/config", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ +
                                                     "/bus",
          // The servers' own logs stay short unless asked for.
          "PIPEWIRE_DEBUG=2", "WIREPLUMBER_DEBUG=2"};
}

ChildProcess SoundServer::Spawn(const std::vector<std::string> &argv,
                                const std::string &log) const {
  ChildProcess::Options o;
  o.argv = argv;
  o.env = ServerEnv();
  // Leftovers of the caller's own session must not point the servers elsewhere.
  o.unset = {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY",
             "WAYLAND_DISPLAY", "SDL_AUDIODRIVER"};
  o.log = dir_ + "/" + log;
  o.cwd = dir_;
  return ChildProcess(o);
}

void SoundServer::Start() {
  if (kind_ == Kind::PulseAudio)
    StartPulseAudio();
  else
    StartPipeWire();
  WaitReady();
}

void SoundServer::StartPulseAudio() {
  std::vector<std::string> argv = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
      "--system=false", "--disallow-exit",
      "--load=module-null-sink sink_name=qv format=float32le rate=48000 channels=2",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native",
      "--load=module-always-sink"};
  if (options_.suspend_after_s > 0)
    argv.push_back("--load=module-suspend-on-idle timeout=" +
                   std::to_string(options_.suspend_after_s));
  servers_.push_back(Spawn(argv, "pulseaudio.log"));
}

void SoundServer::StartPipeWire() {
  servers_.push_back(Spawn({"pipewire"}, "pipewire.log"));
  // WirePlumber and pipewire-pulse connect to the socket pipewire makes.
  const std::string socket = dir_ + "/run/pipewire-0";
  const auto end = std::chrono::steady_clock::now() + kReadyCap;
  while (!std::filesystem::exists(socket)) {
    if (!servers_.back().Running() || std::chrono::steady_clock::now() > end)
      throw std::runtime_error("pipewire did not start:\n" + Logs());
    std::this_thread::sleep_for(kReadyPoll);
  }
  servers_.push_back(Spawn({"wireplumber"}, "wireplumber.log"));
  servers_.push_back(Spawn({"pipewire-pulse"}, "pipewire-pulse.log"));
}

void SoundServer::WaitReady() {
  const auto end = std::chrono::steady_clock::now() + kReadyCap;
  for (;;) {
    for (auto &s : servers_)
      if (!s.Running())
        throw std::runtime_error(std::string(Name()) + " exited while starting:\n" + Logs());
    bool ok = false;
    const std::string info = RunCapture({"pactl", "info"}, ClientEnv(), &ok);
    if (ok && info.find("Default Sink: qv\n") != std::string::npos) return;
    if (std::chrono::steady_clock::now() > end)
      throw std::runtime_error(std::string(Name()) + " has no sink qv after " +
                               std::to_string(kReadyCap.count()) + " s:\n" + info + "\n" +
                               Logs());
    std::this_thread::sleep_for(kReadyPoll);
  }
}

std::string SoundServer::PulseServer() const {
  return kind_ == Kind::PulseAudio ? "unix:" + dir_ + "/native"
                                   : "unix:" + dir_ + "/run/pulse/native";
}

std::vector<std::string> SoundServer::ClientEnv() const {
  std::vector<std::string> env = {std::string("SDL_AUDIODRIVER=") + SdlDriver(),
                                  "PULSE_SERVER=" + PulseServer()};
  if (kind_ == Kind::PipeWire) env.push_back("PIPEWIRE_REMOTE=" + dir_ + "/run/pipewire-0");
  return env;
}

void SoundServer::UseForSdl() const {
  for (const std::string &e : ClientEnv()) {
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SoundServer::UseForSdlThroughPulse() const {
  UseForSdl();
  setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
}

std::string SoundServer::Pactl(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool ok = false;
  std::string out = RunCapture(argv, ClientEnv(), &ok);
  if (!ok) throw std::runtime_error("pactl failed: " + out);
  return out;
}

std::string SoundServer::SinkState() const {
  bool ok = false;
  const std::string out = RunCapture({"pactl", "list", "short", "sinks"}, ClientEnv(), &ok);
  if (!ok) return "";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, driver, spec1, spec2, spec3, state;
    fields >> index >> name >> driver >> spec1 >> spec2 >> spec3 >> state;
    if (name == kSink) return state;
  }
  return "";
}

bool SoundServer::WaitSinkState(const std::string &state, std::chrono::milliseconds cap) const {
  const auto end = std::chrono::steady_clock::now() + cap;
  for (;;) {
    if (SinkState() == state) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kReadyPoll);
  }
}

std::vector<pid_t> SoundServer::ServerPids() const {
  std::vector<pid_t> pids;
  for (const auto &s : servers_) pids.push_back(s.Pid());
  return pids;
}

void SoundServer::Kill() {
  servers_.clear();
}

void SoundServer::Restart() {
  servers_.clear();
  Start();
}

std::string SoundServer::Logs() const {
  std::string out;
  for (const char *log :
       {"pulseaudio.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log", "dbus.log"}) {
    const std::string text = ReadFile(dir_ + "/" + log);
    if (!text.empty()) out += std::string("== ") + log + "\n" + text;
  }
  return out;
}
