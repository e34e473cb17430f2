// The IP address control's value as text: four numbers with dots between them.
#ifndef CONFPROG_DOTTED_ADDRESS_H_
#define CONFPROG_DOTTED_ADDRESS_H_

#include <cstdint>
#include <optional>
#include <string>

// Reads "%d.%d.%d.%d" as the C library does; each number is taken modulo 256.
std::optional<uint32_t> ParseDottedAddress(const std::string& text);
std::string FormatDottedAddress(uint32_t address);

#endif  // CONFPROG_DOTTED_ADDRESS_H_
