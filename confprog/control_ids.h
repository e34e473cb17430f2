// Numeric identifiers of the main window's controls and commands (dialog template 102,
// menu 130), as the window and its logic address them.
#ifndef CONFPROG_CONTROL_IDS_H_
#define CONFPROG_CONTROL_IDS_H_

namespace ctl {

inline constexpr int kGrid = 1001;
inline constexpr int kFunction = 1003;  // function kind list, 0..13
inline constexpr int kAddress = 1004;   // address, or slave ID for Modbus TCP
inline constexpr int kRegister = 1006;
inline constexpr int kAdd = 1007;
inline constexpr int kCount = 1008;
inline constexpr int kPoint = 1009;
inline constexpr int kComPort = 1010;
inline constexpr int kCommandFailPoint = 1011;
inline constexpr int kBaudRate = 1012;
inline constexpr int kDataBits = 1013;
inline constexpr int kParity = 1014;
inline constexpr int kStopBits = 1015;
inline constexpr int kDeleteSelected = 1016;
inline constexpr int kMoveUp = 1017;
inline constexpr int kMoveDown = 1018;
inline constexpr int kDeleteAll = 1019;
inline constexpr int kScanInterval = 1020;
inline constexpr int kDriverName = 1021;
inline constexpr int kFailPoint = 1022;
inline constexpr int kVersion = 1023;
inline constexpr int kInformation = 1024;
inline constexpr int kScanPeriodPoint = 1025;
inline constexpr int kSignalEos = 1026;
inline constexpr int kModbusTcp = 1027;  // first button of the protocol group
inline constexpr int kModbusRtu = 1028;
inline constexpr int kIpAddress = 1029;
inline constexpr int kIpAddressLabel = 1030;
inline constexpr int kComPortLabel = 1031;
inline constexpr int kBaudRateLabel = 1032;
inline constexpr int kDataBitsLabel = 1033;
inline constexpr int kParityLabel = 1034;
inline constexpr int kStopBitsLabel = 1035;
inline constexpr int kAddressLabel = 1036;
inline constexpr int kEdit = 1037;
inline constexpr int kTcpPort = 1038;
inline constexpr int kModbusAscii = 1039;
inline constexpr int kTcpPortLabel = 1040;
inline constexpr int kTest = 1041;
inline constexpr int kFloatType = 1044;
inline constexpr int kFloatInfo = 1045;
inline constexpr int kUpdateIps = 1047;
inline constexpr int kUpdateSlaves = 1048;

}  // namespace ctl

namespace cmd {

inline constexpr int kNew = 57600;
inline constexpr int kOpen = 57601;
inline constexpr int kImport = 32780;
inline constexpr int kSave = 57603;
inline constexpr int kSaveAs = 32773;
inline constexpr int kExport = 32779;
inline constexpr int kSaveAndRestart = 32774;  // carried by no menu item
inline constexpr int kExit = 32775;
inline constexpr int kAbout = 32777;
inline constexpr int kSysAbout = 16;  // system menu item

}  // namespace cmd

#endif  // CONFPROG_CONTROL_IDS_H_
