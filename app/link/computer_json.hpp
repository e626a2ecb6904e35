// computer.json: the part of the Desk that survives a restart (the link, the person's access
// choices, whether they ever chose), in the data folder. Read once at start-up, written whole after
// every change through computer.json.new and a rename, so the file is always a complete old or new
// version.
//
// Thread-safety: the functions may run on any thread; the file work belongs on the blocking pool,
// never on the GUI thread. Saves run one at a time, each writing the Desk as it is when its turn
// comes.
#pragma once

#include "core/maps.hpp"
#include "link/desk.hpp"
#include "link/key_seal.hpp"
#include "vellora/agent/decode.hpp"

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desk {

// By the shared record rules; `Link` needs all four keys, `Saved` none, `Picked` `folders` and
// `skip`.
template <>
DecodeResult<Link> decode<Link>(const JsonValue& value);
template <>
DecodeResult<Saved> decode<Saved>(const JsonValue& value);
template <>
DecodeResult<Picked> decode<Picked>(const JsonValue& value);

}  // namespace desk

namespace vellora::link {

// The data folder joined with computer.json, or why the data folder can't be named.
std::expected<std::filesystem::path, QString> computer_json_path(const QString& identifier);

// The file's text as `Saved`, with the link's key still as stored. A byte-order mark, text that is
// not JSON and a record that breaks the rules are errors (the reader's sentence).
desk::DecodeResult<desk::Saved> parse_saved(std::string_view text);

// The file's exact text: two-space indentation, line feeds, no line end after the last brace,
// the key sealed. Fails when the key can't be sealed or a path is not valid text.
std::expected<std::string, QString> computer_json_text(const desk::Saved& saved,
                                                       const KeySeal& seal);

// Writes the Desk's `saved` to computer.json; the failure is a sentence for the person (or the
// broken-Desk text).
std::expected<void, QString> save_computer_json(desk::LockedDesk& desk, const QString& identifier,
                                                const KeySeal& seal);

struct LoadedRecord {
  std::optional<desk::Saved> saved;  // none: the Desk keeps its initial values
  QString message;                   // the standard-error line, when the file did not parse
};

// Reads computer.json at start-up: nothing for a missing, unreadable or non-UTF-8 file; a message
// for one that does not parse or whose key can't be unsealed; the record with the key unsealed.
LoadedRecord read_computer_json(const std::filesystem::path& path, const KeySeal& seal);

// Loading at set-up: reads the file on `pool`, writes its line to `diagnostics`, and puts the
// record into the Desk. Gives whether a link is now loaded (the call loop then starts); a broken
// Desk lock discards the record and gives false, and so does a pool that has gone away.
QCoro::Task<bool> load_computer_json(desk::Station station, QString identifier,
                                     std::shared_ptr<const KeySeal> seal,
                                     QPointer<QThreadPool> pool, maps::LineSink diagnostics);

}  // namespace vellora::link
