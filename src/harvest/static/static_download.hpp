#pragma once
// The static download route: items whose content is one file held by the portal (notebooks,
// File Geodatabases, GeoJSON, documents, packages, forms). It saves the item's detail files,
// fetches the file from the item's /data endpoint directly or after a probe, follows an
// export-item pointer, refuses what is not the item's data (permission notices, error envelopes,
// sign-in pages, export-metadata stubs) and falls back to the client-style item download.

#include "harvest/routes.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vellumir::harvest {

// The route body behind the `download_static` binding: nothing when the item was queued for a
// later attempt (or another attempt already finished it), else the item's result text.
RouteAnswer static_download_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                  const std::string& folder_for_path, int turn);

// The transfer the route hands its files to; the download engine unless a test replaces it
// (an empty function restores the engine). Answers the engine's status word.
using StaticTransfer = std::function<std::string(const StatePtr& state, const std::string& url,
                                                 const std::string& save_path, const PortalItem& item)>;
void set_static_transfer(StaticTransfer transfer);

// The client-style download of an item's file: one streamed GET of the item's /data into
// `folder`, named as every route names an item's file ("<title>_<id>" with the extension of the
// answer's Content-Disposition name, else of the item's `name`, else of its content type). It
// streams as every download does: the transfer ends on the run's cancellation, at the time limit
// of the route it runs for and below the rate floor. The bytes go to a hidden file of `folder`
// created exclusively under a name no item's file can have, under the name's download target lock
// (whose wait ends on the same stops), and take the name only when the body is whole (every
// announced byte arrived and reached the disk).
// Answers the path written, or nothing when the portal answered no file (a status other than
// 200); raises ItemDownloadStopped when a stop ended it, and transport, incomplete transfers and
// file errors (a full disk as the disk-full error), leaving no file behind.
std::optional<std::string> item_download(const StatePtr& state, const PortalItem& item, const std::string& folder);

// What item_download raises when the run's cancellation or its route's stop ended it: no error of
// the item (nobody waits for its file any more), so no error guard takes it.
struct ItemDownloadStopped {};

// The User-Agent of item_download's request.
inline constexpr const char* kItemDownloadAgent = "vellumir-item-download/1";

// The extension a Content-Disposition / Content-Type pair gives a general file item: a quoted
// disposition name's part after its last dot when that is 1-10 ASCII letters or digits, else
// ".zip", ".csv" or ".pdf" by the content type, else none.
std::string static_file_extension(const std::string& content_disposition, const std::string& content_type);

// A portal-supplied file name made safe to read an extension from: its last path component
// without separators, control characters, ":" and leading dots; empty when nothing is left.
std::string item_download_name(const std::string& supplied);

}  // namespace vellumir::harvest
