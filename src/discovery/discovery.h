#pragma once
// The window-free half of discovery and of the connection checks: probing one
// discovery method, merging results by model, the template variables of the
// chosen device, the list of connections a model requires and the check of one
// connection. The application runs these on worker threads and adds the
// dialogs; tests call them directly.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/json_utils.h"
#include "ftdi/access_fault.h"

class Repo;

namespace discovery {

using json = nlohmann::json;

// Runs one entry of the catalog's "autoconnect" list ("uart-*" or
// "net-discovery") and returns its discovery result (model -> device record),
// or null when it found nothing or does not know the method's "id".
// Identification failures other than a timeout are written to standard
// output. Other errors (no mDNS socket, a malformed entry) are thrown.
json probe_for_devices(const json& method, Repo& repo);

// Every network device a "net-discovery" `method` finds, one record each
// ({"model": ..., "connections": [its connection with "ip" and "hostname"]}),
// in the order of their answers; an empty array for none. Only answers that
// the finder could check are there (a ".local" host that answered from an
// address it announces); one device's answers over IPv4 and IPv6 make one
// record, with its IPv4 address. probe_for_devices files these by model,
// several different devices of one model in one record, which is then
// ambiguous (take_variables).
json probe_network_devices(const json& method, Repo& repo);

// Every USB device a "uart-*" `method` finds, one record each (its
// identification, or that of an unidentified device, and its two
// connections), in the order of their locations; an empty array for none.
// probe_for_devices keeps one record per model of these.
json probe_uart_devices(const json& method);

// Why a device or one of its interfaces cannot be used although it is there
// (korvan::ftdi::AccessFault): {"fault": "busy", "interface": "B",
// "message": <what the user is told, in English>}. Discovery puts it on the
// record of a device whose command interface cannot be opened and on each
// connection whose interface cannot be opened (status "failed").
json access_entry(const korvan::ftdi::AccessError& error);
// The record's own access problem, else its first connection's; null for none.
json access_problem(const json& record);

// Runs every method of `autoconnect` in order through `run` (which calls
// probe_for_devices, possibly on another thread) and merges the non-null
// results; the result is an empty object when nothing was found.
json discover_all(const json& autoconnect, const std::function<json(const json& method)>& run);

// The progress text of a method's "hint": a string as it is, null as empty
// text, a boolean as "true"/"false", anything else as compact JSON.
std::string hint_text(const json& hint);

// Takes "$HOSTNAME" and "$IP" from the "params" of the record's connections
// (a later connection overwrites an earlier one) into `variables`; values an
// earlier discovery left there are dropped first, so that a record without a
// network connection never inherits another device's address. A ".local"
// host name gives "$HOSTNAME" the address its mDNS answer came from, so that
// no connection looks the name up anywhere else. Returns true when some
// connection "id" occurs more than once in the record; when connections of
// the record name different addresses, neither variable is set, so that no
// connection reaches any of those devices before the user has chosen one.
bool take_variables(const json& record, json_utils::Variables& variables);

// A copy of the catalog's required "connections" for the record's model
// (empty when the catalog does not list the model), each entry updated with
// the members of the record's connection of the same "id". Both "params"
// objects merge: what the catalog gives and discovery does not produce (such
// as "spi_transport") stays, and discovery's values win where both have one.
// Found connections of one "id" with different addresses ("ip": several
// devices answered for the record) each make an entry of their own, so that
// every candidate is shown and none is taken for the other.
json required_connections(Repo& repo, const json& record);

// Checks each entry of `required` whose "status" is not "ok" (nor
// "elsewhere": another device reaches it) through `check`
// (given the entry with `variables` filled in and its description), and sets
// its "status" to "ok" or "failed". Returns the missing list: "\n- " and the
// description of each failed entry.
std::string check_required(
    json& required, const json_utils::Variables& variables,
    const std::function<bool(const json& connection, const std::string& description)>& check);

// Marks every "failed" entry of `required` as "ignored".
void ignore_failed(json& required);

// Whether discovery checks connection `id` itself ("net-discovery"), with no
// device family.
bool checked_by_discovery(const std::string& id);

// Whether one connection is established: "net-discovery" by a network query,
// every other id by the device family that checks it (`device` receives what
// the check learned, such as a module's platform). An id no family checks is
// not established. Failures are written to standard output and give false.
bool connection_check(const json& connection, unsigned timeout_ms, json& device);

}  // namespace discovery

// The "status" of the first object in `connections` whose "id" equals `id`;
// "unknown" when that object has none or there is no such object.
std::string connection_status(const nlohmann::json& connections, const nlohmann::json& id);
