/* A libmodbus slave for integration tests and benchmarks.
 *
 *   libmodbus_slave --tcp PORT [--dump FILE]
 *   libmodbus_slave --rtu DEVICE [--slave N] [--dump FILE]
 *
 * Layout as tests/peers/modbus_server.py: coils 0..1999 on when a % 3 == 0, discrete inputs
 * 0..1999 on when a % 2 == 0, holding registers 0..199 = 1000 + a, input registers 0..199 =
 * 2000 + a. TCP: listens on 127.0.0.1 (PORT 0 picks a free port), serves one connection at a
 * time and prints "ready PORT". RTU: 38400 8N1 and prints "ready". --dump FILE rewrites FILE
 * as JSON with all four tables after every request that writes. Runs until killed. */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBits = 2000, kRegisters = 200 };

static void DumpBits(FILE* out, const char* name, const uint8_t* bits) {
  fprintf(out, "\"%s\":[", name);
  for (int i = 0; i < kBits; ++i) fprintf(out, i ? ",%d" : "%d", bits[i] ? 1 : 0);
  fprintf(out, "]");
}

static void DumpRegisters(FILE* out, const char* name, const uint16_t* registers) {
  fprintf(out, "\"%s\":[", name);
  for (int i = 0; i < kRegisters; ++i) fprintf(out, i ? ",%u" : "%u", registers[i]);
  fprintf(out, "]");
}

/* Written to a temporary file and renamed, so a reader never sees half a dump. */
static void Dump(const char* path, const modbus_mapping_t* map) {
  if (path == NULL) return;
  char temp[4096];
  snprintf(temp, sizeof temp, "%s.tmp", path);
  FILE* out = fopen(temp, "w");
  if (out == NULL) {
    perror(temp);
    exit(1);
  }
  fprintf(out, "{");
  DumpBits(out, "coils", map->tab_bits);
  fprintf(out, ",");
  DumpBits(out, "discrete_inputs", map->tab_input_bits);
  fprintf(out, ",");
  DumpRegisters(out, "holding_registers", map->tab_registers);
  fprintf(out, ",");
  DumpRegisters(out, "input_registers", map->tab_input_registers);
  fprintf(out, "}\n");
  if (fclose(out) != 0 || rename(temp, path) != 0) {
    perror(path);
    exit(1);
  }
}

static int Writes(const uint8_t* query, int header_length) {
  const uint8_t function = query[header_length];
  return function == 5 || function == 6 || function == 15 || function == 16;
}

/* Answers requests until the connection or port fails. */
static void Serve(modbus_t* ctx, modbus_mapping_t* map, const char* dump) {
  uint8_t query[MODBUS_MAX_ADU_LENGTH];
  const int header_length = modbus_get_header_length(ctx);
  for (;;) {
    const int length = modbus_receive(ctx, query);
    if (length == 0) continue; /* a request for another slave */
    if (length < 0) return;
    if (modbus_reply(ctx, query, length, map) < 0 && errno != EMBBADSLAVE) return;
    if (Writes(query, header_length)) Dump(dump, map);
  }
}

int main(int argc, char** argv) {
  const char* tcp_port = NULL;
  const char* device = NULL;
  const char* dump = NULL;
  int slave = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--tcp") == 0)
      tcp_port = argv[i + 1];
    else if (strcmp(argv[i], "--rtu") == 0)
      device = argv[i + 1];
    else if (strcmp(argv[i], "--dump") == 0)
      dump = argv[i + 1];
    else if (strcmp(argv[i], "--slave") == 0)
      slave = atoi(argv[i + 1]);
    else
      break;
  }
  if ((tcp_port == NULL) == (device == NULL)) {
    fprintf(stderr, "usage: %s --tcp PORT | --rtu DEVICE [--slave N] [--dump FILE]\n", argv[0]);
    return 2;
  }
  modbus_mapping_t* map = modbus_mapping_new(kBits, kBits, kRegisters, kRegisters);
  if (map == NULL) return 1;
  for (int a = 0; a < kBits; ++a) {
    map->tab_bits[a] = a % 3 == 0;
    map->tab_input_bits[a] = a % 2 == 0;
  }
  for (int a = 0; a < kRegisters; ++a) {
    map->tab_registers[a] = (uint16_t)(1000 + a);
    map->tab_input_registers[a] = (uint16_t)(2000 + a);
  }
  Dump(dump, map);

  if (device != NULL) {
    modbus_t* ctx = modbus_new_rtu(device, 38400, 'N', 8, 1);
    if (ctx == NULL || modbus_set_slave(ctx, slave) != 0 || modbus_connect(ctx) != 0) {
      fprintf(stderr, "libmodbus_slave: cannot open %s: %s\n", device, modbus_strerror(errno));
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) Serve(ctx, map, dump);
  }

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(tcp_port));
  const int listener = ctx != NULL ? modbus_tcp_listen(ctx, 1) : -1;
  if (listener < 0) {
    fprintf(stderr, "libmodbus_slave: cannot listen on %s: %s\n", tcp_port, modbus_strerror(errno));
    return 1;
  }
  struct sockaddr_in bound;
  socklen_t bound_length = sizeof bound;
  getsockname(listener, (struct sockaddr*)&bound, &bound_length);
  printf("ready %d\n", ntohs(bound.sin_port));
  fflush(stdout);
  int server_socket = listener;
  for (;;) {
    const int connection = modbus_tcp_accept(ctx, &server_socket);
    if (connection < 0) continue;
    Serve(ctx, map, dump);
    close(connection);
  }
}
