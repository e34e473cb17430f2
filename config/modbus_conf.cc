#include "config/modbus_conf.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "config/archive.h"
#include "platform/atomic_file.h"

namespace {

// Platform failures already name the file and the cause; callers of the record expect
// them as ConfigFileError.
template <typename F>
auto ConfigFileOperation(F&& operation) {
  try {
    return operation();
  } catch (const platform::FileError& e) {
    throw ConfigFileError(e.what());
  }
}

// Reads the items of one file, naming the row and field in the error when the bytes run
// out, e.g. "plant.rt3: unexpected end of file: ... (row 500, Register)".
class ItemReader {
 public:
  ItemReader(std::span<const uint8_t> bytes, const std::string& path)
      : archive_(bytes), path_(path) {}

  void SetRow(int row) { row_ = row; }
  int32_t Int(const char* item) {
    try {
      return archive_.ReadInt32();
    } catch (const ArchiveEof& e) {
      Fail(e, item);
    }
  }
  std::string Text(const char* item) {
    try {
      return archive_.ReadText();
    } catch (const ArchiveEof& e) {
      Fail(e, item);
    }
  }

 private:
  [[noreturn]] void Fail(const ArchiveEof& e, const char* item) const {
    std::string where = row_ >= 0 ? "row " + std::to_string(row_) + ", " : std::string();
    throw ConfigFileError(path_ + ": " + e.what() + " (" + where + item + ")");
  }

  ArchiveReader archive_;
  const std::string& path_;
  int row_ = -1;
};

// The leading int32 of an RT3 file: 0, 1 or 2 is a format number, anything else is the
// first bytes of an unversioned file's first row.
bool StartsUnversioned(std::span<const uint8_t> bytes, const std::string& path) {
  const int32_t first = ItemReader(bytes, path).Int("format number");
  return first < 0 || first > MODBUSConf::kCurrentFormat;
}

// RT2 keeps Address as a number, converted as the C library's decimal conversion does
// ("192.168.1.5" gives 192, "" gives 0), held to the int32 range.
int32_t AddressAsInt32(const std::string& address) {
  const long value = std::strtol(address.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

MOD_COMMAND MOD_COMMAND::ResetRecord() {
  return {"0", 1, 0, 0, 0, 0, 0, 0, "0"};
}

MOD_COMMAND MOD_COMMAND::FillerRecord() {
  return {"-1", 1, -1, -1, 0, 0, 0, 0, "-1"};
}

std::size_t Rt2MarkPosition(std::string_view path) {
  std::string upper(path);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper.find(".RT2");
}

bool PathSelectsRt2(std::string_view path) {
  return Rt2MarkPosition(path) != std::string::npos;
}

bool PathShowsRt2Flag(std::string_view path) {
  const std::size_t at = Rt2MarkPosition(path);
  return at != std::string::npos && at > 0;
}

MODBUSConf::MODBUSConf() {
  Reset();
}

void MODBUSConf::Reset() {
  Commands.fill(MOD_COMMAND::ResetRecord());
  ComPort = 0;
  ScanInterval = 0;
  BaudIndex = 0;
  FailPoint = 0;
  ConfigVersion = 0;
  DataBitsIndex = 0;
  StopBitsIndex = 0;
  ParityIndex = 0;
  ScanPeriodPoint = 0;
  SignalEOS = 0;
  IPAddress.clear();
  Protocol = kProtocolTcp;
  NetworkPort = kDefaultNetworkPort;
}

void MODBUSConf::TakeSettings(const NewConfigurationSettings& settings) {
  Protocol = settings.Protocol;
  ComPort = settings.ComPort;
  BaudIndex = settings.BaudIndex;
  DataBitsIndex = settings.DataBitsIndex;
  StopBitsIndex = settings.StopBitsIndex;
  ParityIndex = settings.ParityIndex;
  ScanInterval = settings.ScanInterval;
  FailPoint = settings.FailPoint;
  ScanPeriodPoint = settings.ScanPeriodPoint;
  SignalEOS = settings.SignalEOS;
  ConfigVersion = settings.ConfigVersion;
  NetworkPort = settings.NetworkPort;
}

bool MODBUSConf::IsUnversioned(const std::string& path) const {
  if (PathSelectsRt2(path)) return true;
  const auto bytes = ConfigFileOperation([&] { return platform::ReadWholeFile(path); });
  return StartsUnversioned(bytes, path);
}

void MODBUSConf::Load(const std::string& path) {
  if (path.empty()) return;
  const auto bytes = ConfigFileOperation([&] { return platform::ReadWholeFile(path); });
  LoadFromBytes(bytes, path);
}

void MODBUSConf::LoadFromBytes(std::span<const uint8_t> bytes, const std::string& path) {
  const bool rt2 = PathSelectsRt2(path);
  // Decided before anything changes, so a file too short for its first int32 leaves the
  // record as it was.
  Unversioned = rt2 || StartsUnversioned(bytes, path);

  ItemReader in(bytes, path);
  if (!Unversioned) FormatVersion = in.Int("format number");
  const bool has_float_type = !Unversioned && FormatVersion == kCurrentFormat;
  for (int row = 0; row < kCommandRows; ++row) {
    in.SetRow(row);
    MOD_COMMAND& command = Commands[static_cast<std::size_t>(row)];
    command.Address = rt2 ? std::to_string(in.Int("Address")) : in.Text("Address");
    command.Count = in.Int("Count");
    command.Function = in.Int("Function");
    command.RegisterIsHex = in.Int("RegisterIsHex");
    command.DatabasePoint = in.Int("DatabasePoint");
    command.FailPoint = rt2 ? 0 : in.Int("FailPoint");
    command.FloatType = 0;
    if (has_float_type) {
      const int32_t float_type = in.Int("FloatType");
      // 8 to 10 name no byte order but are kept; the driver decodes them as 0.0.
      command.FloatType = float_type < 0 || float_type > 10 ? 0 : float_type;
    }
    command.Register = in.Text("Register");
    command.SlaveID = Unversioned ? 1 : in.Int("SlaveID");
  }
  in.SetRow(-1);
  BaudIndex = in.Int("BaudIndex");
  ComPort = in.Int("ComPort");
  DataBitsIndex = in.Int("DataBitsIndex");
  FailPoint = in.Int("FailPoint");
  ParityIndex = in.Int("ParityIndex");
  ScanInterval = in.Int("ScanInterval");
  StopBitsIndex = in.Int("StopBitsIndex");
  ConfigVersion = in.Int("ConfigVersion");
  ScanPeriodPoint = in.Int("ScanPeriodPoint");
  SignalEOS = in.Int("SignalEOS");
  if (rt2) {
    // NetworkPort keeps its value: every reader of an RT2 configuration uses port 502.
    Protocol = kProtocolRtu;
    IPAddress.clear();
    return;
  }
  IPAddress = in.Text("IPAddress");
  Protocol = in.Int("Protocol");
  NetworkPort = Unversioned ? kDefaultNetworkPort : in.Int("NetworkPort");
}

std::vector<uint8_t> MODBUSConf::SaveToBytes(bool rt2) const {
  ArchiveWriter out;
  if (!rt2) out.WriteInt32(kCurrentFormat);
  for (const MOD_COMMAND& command : Commands) {
    if (rt2) {
      out.WriteInt32(AddressAsInt32(command.Address));
    } else {
      out.WriteText(command.Address);
    }
    out.WriteInt32(command.Count);
    out.WriteInt32(command.Function);
    out.WriteInt32(command.RegisterIsHex);
    out.WriteInt32(command.DatabasePoint);
    if (!rt2) {
      out.WriteInt32(command.FailPoint);
      out.WriteInt32(command.FloatType);
    }
    out.WriteText(command.Register);
    if (!rt2) out.WriteInt32(command.SlaveID);
  }
  // The file's global block order, which differs from the order of the members.
  for (int32_t value : {BaudIndex, ComPort, DataBitsIndex, FailPoint, ParityIndex, ScanInterval,
                        StopBitsIndex, ConfigVersion, ScanPeriodPoint, SignalEOS}) {
    out.WriteInt32(value);
  }
  if (!rt2) {
    out.WriteText(IPAddress);
    out.WriteInt32(Protocol);
    out.WriteInt32(NetworkPort);
  }
  return out.Bytes();
}

void MODBUSConf::Save(const std::string& path) {
  FormatVersion = kCurrentFormat;
  if (path.empty()) return;
  const auto bytes = SaveToBytes(PathSelectsRt2(path));
  ConfigFileOperation([&] { platform::ReplaceFile(path, bytes); });
}
