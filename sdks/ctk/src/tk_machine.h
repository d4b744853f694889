/*
 * Where the machine code comes from. On this platform the machine's UUID is
 * the systemd machine id (/etc/machine-id, else /var/lib/dbus/machine-id) and
 * the serial number is empty: the hardware serial is readable only by root
 * and missing on virtual machines, so it would give root and other users
 * different machine codes and make machine-bound secrets unreadable. The
 * machine code is stored data's key: this choice stays.
 */
#ifndef CTK_TK_MACHINE_H
#define CTK_TK_MACHINE_H

#include <optional>
#include <string>

/* The platform's machine UUID and serial number texts ("" when unreadable). */
std::string tkMachineUuid();
std::string tkMachineSerial();

/* Tests fix the two texts (or, with nullopt, return to the platform's) and
 * forget the cached machine code. */
void tkSetMachineSourceForTest(std::optional<std::string> uuid, std::optional<std::string> serial);

#endif
