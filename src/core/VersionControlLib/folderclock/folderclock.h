// The Doveza clock: where everything a Doveza records takes its time and its new identities from.
//
// Normally that is the wall clock and fresh random identities. A Doveza can instead run on a story clock: a demo story
// starts one on the Doveza root, steps it from step to step and releases it at the end. While it runs, every time
// recorded under that root is the story time and every new identity is derived from the story time and the
// identity's inputs, so that replaying a story reproduces the same times and ids.
//
// The registry of story clocks is one per process and lives only in memory. Paths are registered as text after
// lexical cleaning (and, when that differs, also as the path with its symbolic links resolved); a clock covers its
// path and everything below it. No case folding.
//
// Any thread may call anything here at any time. Readers share a lock; starting and releasing take it exclusively.
// With no clock registered anywhere, the readers cost one atomic load and take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/timefmt.h"
#include "core/base/uuid.h"

namespace quillomar::folderclock {

// Adds a setting to the clock of a path (creating the clock): from the wall moment `setAt` on, the path's story time
// is `storyTime`. Settings are kept in the order they were added and never sorted.
void StartFolderClock(std::string_view folderPath, const Time& storyTime, const Time& setAt);
// StartFolderClock with the current wall time as the moment the setting applies from.
void SetFolderClock(std::string_view folderPath, const Time& storyTime);
// Removes the path's clock with all its settings. A path that has none is ignored.
void ReleaseFolderClock(std::string_view folderPath);

// The story time that covers a path at the wall moment `wall`: the nearest registered path at or above it decides,
// by its latest setting that applies at `wall`. The story time stands still between settings. Nothing when no clock
// covers the path, when the path is blank, or when every setting of the nearest clock is later than `wall` (the
// clocks of its parents are then not consulted).
std::optional<Time> folderStoryTime(std::string_view path, const Time& wall);
// folderStoryTime at the current wall time.
std::optional<Time> FolderStoryTime(std::string_view path);
// The story time of the path at `wall` when a clock covers it, else `wall` unchanged.
Time FolderTime(std::string_view path, const Time& wall);
// The Doveza's time now: its story time, or the wall clock.
Time FolderNow(std::string_view path);
// The wall moment from which the first setting of the clock covering the path applied; nothing without one.
std::optional<Time> FolderStorySince(std::string_view path);

// A new 36-character record identity for something recorded under the path. Under a story clock it is
// storyID(story time, parts): equal parts at equal story time give equal identities, so what must tell identities
// apart goes into the parts. Otherwise a fresh version-7 UUID; those of one process strictly increase.
std::string FolderNewID(std::string_view path, std::span<const std::string_view> parts);
std::string FolderNewID(std::string_view path, std::initializer_list<std::string_view> parts);

// The deterministic identity of parts at a story time: the first 16 bytes of the SHA-256 of the parts joined by NUL
// bytes, with the time's Unix milliseconds (low 48 bits, big-endian) over the first 6 bytes and the version-7 and
// RFC variant bits set, as lower-case 8-4-4-4-12 text.
std::string storyID(const Time& t, std::span<const std::string_view> parts);
std::string storyID(const Time& t, std::initializer_list<std::string_view> parts);

// The address that names the demo story on the product's site, and the actor identity derived from it (UUID
// version 5 in the URL namespace): commits made under a story clock carry it as their actor.
inline constexpr std::string_view StoryActorURL = "https://quillomar.app/demo/story";
const std::string& StoryActorID();
// The story actor when a story clock covers the path now, else `actor` as given.
std::string FolderActor(std::string_view path, std::string_view actor);

// Answers the author name for a Doveza path, or blank when it has none to give.
using FolderAuthorResolver = std::function<std::string(std::string_view folderPath)>;
// Installs the resolver (none clears it). Calls in progress keep the resolver they started with.
void SetFolderAuthorResolver(FolderAuthorResolver resolver);
// The author of a commit: the trimmed request unless it is blank or "local user" (in any case); then the resolver's
// trimmed answer when it gives one; else "local user" for a blank request, or the request's own spelling of it.
std::string commitAuthor(std::string_view folderPath, std::string_view requested);

// The registry keys of a path: the cleaned path and, when resolving its symbolic links succeeds and gives other
// text, the resolved path as well.
std::vector<std::string> folderClockPaths(std::string_view path);

// ---- Test seams ----
// How FolderNewID makes a random identity (NewV7 when null). Tests set it to stand in for a failing random source.
using NewV7Func = Result<Uuid> (*)();
void SetFolderIDGeneratorForTest(NewV7Func generate);
// How many paths are registered now (the count the readers' fast path reads).
int32_t folderClockPathCountForTest();

}  // namespace quillomar::folderclock
