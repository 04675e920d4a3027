#pragma once
// The paid data disks of an instance (instance_disk_addons) as the node knows them: each bought
// disk is tied to the node's disk id, so a resize is priced from that disk and a delete takes that
// disk's recurring amount off the renewal price. A paid row is tied only by an id: the node's
// answer, the path of the resize, or the one new disk a create left in the node's list. A disk
// that a paid row naming no disk may pay for is not deleted, whatever its size.
//
//   nameCreatedDisks(s, inst);                           // ids the create answers did not carry
//   std::optional<std::int64_t> gb = paidDiskSize(s, inst.ID, 7);
//   requirePaidDiskIdentified(txs, inst.ID, 7);          // before a delete of disk 7 is written
//   endDeletedPaidDisk(txs, inst.ID, 7);                 // in the step that records the delete done

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// Paid disk rows of the instance whose create answer named no disk id get it from the node's disk
// list: the new disk of the bought size that the node did not list before the create was sent
// (createdDiskShown) and no other create names. Only rows whose create step is done are named; a
// row where the node shows none or several such disks stays unnamed. Reads the node with no
// transaction or lock held; the id is written only where the row still has none. A failed reading
// is logged and ignored.
void nameCreatedDisks(const Service& s, const Instance& instance);

// Whether the disk id a create's answer reports can be the disk that create (of `orderID`) made:
// not when the node listed that disk before the create was sent, nor when another create of the
// instance names it. Such an answer names an old disk; the row is then named from the node's list.
bool reportedDiskCanBeNew(const Service& s, std::int64_t instanceID, std::int64_t orderID, std::int64_t diskID);

// The size (GB) the instance's paid rows give the disk: its newest active row's target size (a
// resize), else its size. nullopt when no active paid row names that disk.
std::optional<std::int64_t> paidDiskSize(const Service& s, std::int64_t instanceID, std::int64_t diskID);

inline constexpr std::string_view kPaidDiskUnidentified = "无法确认该磁盘对应的付费记录，请联系客服处理后再删除";

// Refuses (409 kPaidDiskUnidentified) the delete of `diskID` while a pending or active paid row of
// the instance names no disk and may pay for this one: a resize row without a disk, or a create
// row unless its create step's reading before the send listed this disk or another create names
// it. Sizes are never compared. Call after nameCreatedDisks; reads only.
void requirePaidDiskIdentified(const Service& s, std::int64_t instanceID, std::int64_t diskID);

// What a node shows of a disk create whose money went back (its expected state `expected`, with the
// reading before its first send): `shown` when it lists a new data disk of the bought size that no
// paid row of the instance names and this shop did not delete; `id` that disk when it is the only
// one and no paid create of the instance is still unnamed (it could be that one's disk), else
// nullopt (a person tells them apart). Call after nameCreatedDisks; reads only.
struct lateCreatedDisk {
  bool shown = false;
  std::optional<std::int64_t> id;
};
lateCreatedDisk lateDiskOfGivenBackCreate(const Service& s, std::int64_t instanceID, const Json& detail,
                                          const Json& expected);

// The disk a "disk_delete" step names: its path (".../disks/<id>") at a node, the payload's
// disk_id at a plugin; nullopt for anything else.
std::optional<std::int64_t> deletedDiskOf(const UpstreamActionLog& row);

// Called on txs (the transaction that records a disk delete done): locks the owner's users row and
// the instance row, ends the active paid rows of that disk (status "deleted") and takes their
// recurring amounts off the instance's renewal amount (never below 0), once: a second call finds
// nothing active. Answers the amount taken off.
std::int64_t endDeletedPaidDisk(const Service& txs, std::int64_t instanceID, std::int64_t diskID);

// A released server's paid disks end with it, in the caller's transaction (the one that records
// the release): its active rows become "released" with `reason` as remark, each by its id. Rows
// still pending wait for their step; delivered after the release, they end at once
// (finalizeAdvancedPaidOrderTx). Answers the rows ended.
std::int64_t endPaidDisksOfReleasedInstance(const db::Handle& h, std::int64_t instanceID, std::string_view reason);

}  // namespace orv::commerce
