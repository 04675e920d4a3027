#pragma once
// Table records of sold servers and their upstream side, in-app messages, support tickets, the
// settings store and the task run log. Amounts are cents.
//
// Mapping rules (column order, inserts, updates, JSON names) are those of db/record.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/record.h"

namespace orv::commerce {

// instances: one sold server from checkout to release.
struct Instance {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::int64_t OrderID = 0;
  std::int64_t ProductID = 0;
  std::optional<std::int64_t> CloudServerID;
  std::string Status;
  std::optional<std::string> SuspendType;
  std::int64_t IsLocked = 0;
  std::int64_t Internet = 0;
  std::string Cycle;
  std::int64_t UnitPrice = 0;
  std::int64_t AutoRenew = 0;
  std::int64_t NextRenewAmount = 0;
  std::optional<std::string> Alias;
  std::optional<std::string> Hostname;
  std::optional<std::string> OSImage;
  std::optional<std::int64_t> CPU;
  std::optional<std::int64_t> Memory;
  std::optional<std::int64_t> SystemDiskSize;
  std::optional<std::int64_t> DataDiskSize;
  std::optional<std::int64_t> InBW;
  std::optional<std::int64_t> OutBW;
  std::optional<std::int64_t> IPNum;
  std::optional<std::int64_t> NatACLLimit;
  std::optional<std::int64_t> TrafficQuota;
  std::optional<std::int64_t> TrafficType;
  std::optional<db::Time> ExpiresAt;
  std::optional<std::int64_t> UpstreamID;
  std::optional<std::int64_t> UpstreamTaskID;
  std::optional<std::int64_t> UpstreamInvoiceID;
  db::JSONRaw UpstreamPayload;
  std::optional<std::string> MainIP;
  std::optional<std::string> RootPassword;
  std::optional<std::int64_t> SSHPort;
  std::int64_t ProvisionAttempts = 0;
  std::optional<db::Time> LastProvisionAt;
  std::optional<std::string> ProvisionLog;
  std::optional<std::string> DownstreamToken;
  std::optional<db::Time> TerminatedAt;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "instances"; }
  static constexpr std::string_view kJSONColumnFields[] = {"ID", "UserID", "OrderID", "ProductID", "CloudServerID"};
};
BOOST_DESCRIBE_STRUCT(Instance, (),
                      (ID, UserID, OrderID, ProductID, CloudServerID, Status, SuspendType, IsLocked, Internet,
                       Cycle, UnitPrice, AutoRenew, NextRenewAmount, Alias, Hostname, OSImage, CPU, Memory,
                       SystemDiskSize, DataDiskSize, InBW, OutBW, IPNum, NatACLLimit, TrafficQuota, TrafficType,
                       ExpiresAt, UpstreamID, UpstreamTaskID, UpstreamInvoiceID, UpstreamPayload, MainIP,
                       RootPassword, SSHPort, ProvisionAttempts, LastProvisionAt, ProvisionLog, DownstreamToken,
                       TerminatedAt, CreatedAt, UpdatedAt))

// auto_renewal_events: one automatic renewal of an instance for one expiry date and number of cycles.
struct AutoRenewalEvent {
  std::int64_t ID = 0;
  std::string EventKey;
  std::int64_t UserID = 0;
  std::int64_t InstanceID = 0;
  std::optional<std::int64_t> OrderID;
  std::string Status;
  std::int64_t Cycles = 0;
  std::int64_t AmountCents = 0;
  db::Time OldExpiresAt{};
  std::optional<db::Time> NewExpiresAt;
  std::optional<std::string> ErrorCode;
  std::optional<std::string> Message;
  std::optional<db::Time> ProcessedAt;
  std::int64_t AttemptCount = 1;  // attempts made for this key (a refused one may be retried)
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "auto_renewal_events"; }
};
BOOST_DESCRIBE_STRUCT(AutoRenewalEvent, (),
                      (ID, EventKey, UserID, InstanceID, OrderID, Status, Cycles, AmountCents, OldExpiresAt,
                       NewExpiresAt, ErrorCode, Message, ProcessedAt, AttemptCount, CreatedAt, UpdatedAt))

// cloud_servers: one upstream endpoint, either a ZJMF finance system or a DCIM cloud node.
struct CloudServer {
  std::int64_t ID = 0;
  std::string Name;
  std::string ServerType;
  std::string AccountType;
  std::string Hostname;
  std::int64_t Port = 0;
  bool Secure = false;
  std::string Username;
  std::string PasswordEncrypted;
  std::optional<std::string> UserPrefix;
  bool Disabled = false;
  std::string Status;
  std::optional<db::Time> LastCheckAt;
  std::optional<std::string> LastCheckMessage;
  std::optional<std::int64_t> ClientID;
  std::optional<std::string> Remark;
  std::int64_t SortOrder = 0;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "cloud_servers"; }
  // The cipher text of the upstream password never leaves the server.
  static constexpr std::string_view kHidden[] = {"PasswordEncrypted"};
};
BOOST_DESCRIBE_STRUCT(CloudServer, (),
                      (ID, Name, ServerType, AccountType, Hostname, Port, Secure, Username, PasswordEncrypted,
                       UserPrefix, Disabled, Status, LastCheckAt, LastCheckMessage, ClientID, Remark, SortOrder,
                       CreatedAt, UpdatedAt))

// upstream_action_logs: the audit record of one action sent to an upstream platform, followed until it completes.
struct UpstreamActionLog {
  std::int64_t ID = 0;
  std::optional<std::int64_t> UserID;
  std::optional<std::int64_t> OrderID;
  std::optional<std::int64_t> OrderRefundID;
  std::optional<std::int64_t> InstanceID;
  std::optional<std::int64_t> CloudServerID;
  std::optional<std::int64_t> UpstreamID;
  std::string ActionType;
  std::string ResourceType;
  std::optional<std::string> ResourceID;
  std::string Source;
  std::string Status;
  std::optional<std::int64_t> UpstreamTaskID;
  std::optional<std::string> RequestMethod;
  std::optional<std::string> RequestPath;
  db::JSONRaw RequestPayload;
  db::JSONRaw ResponsePayload;
  db::JSONRaw TaskPayload;
  std::optional<std::string> ErrorMessage;
  std::optional<std::string> Remark;
  std::int64_t AttemptCount = 0;
  std::optional<db::Time> LastCheckedAt;
  std::optional<db::Time> CompletedAt;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  // A sender's claim and the window in which its call may still be on its way are judged by
  // updated_at, how long a step has been open by created_at, by every process alike: both are
  // stamped on the database's clock.
  static constexpr bool kStampsOnDatabaseClock = true;
  static constexpr std::string_view TableName() { return "upstream_action_logs"; }
};
BOOST_DESCRIBE_STRUCT(UpstreamActionLog, (),
                      (ID, UserID, OrderID, OrderRefundID, InstanceID, CloudServerID, UpstreamID, ActionType,
                       ResourceType, ResourceID, Source, Status, UpstreamTaskID, RequestMethod, RequestPath,
                       RequestPayload, ResponsePayload, TaskPayload, ErrorMessage, Remark, AttemptCount,
                       LastCheckedAt, CompletedAt, CreatedAt, UpdatedAt))

// notifications: one in-app notification of a user.
struct Notification {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Category;
  std::string Level;
  std::optional<std::int64_t> SenderID;
  std::optional<std::string> SenderName;
  std::string SenderType;
  std::string Title;
  std::string Content;
  std::optional<std::string> Link;
  std::optional<std::string> ActionLabel;
  std::optional<std::string> ActionURL;
  bool IsRead = false;
  std::optional<db::Time> ReadAt;
  std::optional<db::Time> HandledAt;
  std::optional<db::Time> ArchivedAt;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "notifications"; }
};
BOOST_DESCRIBE_STRUCT(Notification, (),
                      (ID, UserID, Category, Level, SenderID, SenderName, SenderType, Title, Content, Link,
                       ActionLabel, ActionURL, IsRead, ReadAt, HandledAt, ArchivedAt, CreatedAt, UpdatedAt))

// notification_preferences: a user's channels for one notification category; a category without a
// row counts as in-app on, e-mail off and SMS off.
struct NotificationPreference {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Category;
  bool InAppEnabled = false;
  bool EmailEnabled = false;
  bool SMSEnabled = false;

  static constexpr std::string_view TableName() { return "notification_preferences"; }
};
BOOST_DESCRIBE_STRUCT(NotificationPreference, (), (ID, UserID, Category, InAppEnabled, EmailEnabled, SMSEnabled))

// announcements: a site announcement.
struct Announcement {
  std::int64_t ID = 0;
  std::string Title;
  std::string Content;
  std::string Category;
  std::string Level;
  std::optional<std::string> Link;
  std::optional<std::string> ActionLabel;
  std::optional<std::string> ActionURL;
  std::string TargetType;
  db::JSONRaw TargetUserIDs;
  bool IsPinned = false;
  bool IsPublished = false;
  std::optional<db::Time> PublishedAt;
  std::optional<db::Time> ExpiresAt;
  std::optional<std::int64_t> CreatedBy;
  std::optional<std::int64_t> CreatedByID;
  std::string TargetAudience;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "announcements"; }
  static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;
};
BOOST_DESCRIBE_STRUCT(Announcement, (),
                      (ID, Title, Content, Category, Level, Link, ActionLabel, ActionURL, TargetType, TargetUserIDs,
                       IsPinned, IsPublished, PublishedAt, ExpiresAt, CreatedBy, CreatedByID, TargetAudience,
                       CreatedAt, UpdatedAt))

// announcement_reads: a user's read mark of an announcement; one row per announcement and user
// (unique key).
struct AnnouncementRead {
  std::int64_t ID = 0;
  std::int64_t AnnouncementID = 0;
  std::int64_t UserID = 0;
  db::Time ReadAt{};
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "announcement_reads"; }
};
BOOST_DESCRIBE_STRUCT(AnnouncementRead, (), (ID, AnnouncementID, UserID, ReadAt, CreatedAt, UpdatedAt))

// ticket_departments: a support department.
struct TicketDepartment {
  std::int64_t ID = 0;
  std::optional<std::string> Code;
  std::string Name;
  std::optional<std::string> Description;
  bool IsEnabled = false;
  std::int64_t SortOrder = 0;
  std::optional<std::int64_t> MinMemberLevel;
  bool AutoReplyEnabled = false;
  std::optional<std::string> AutoReplyContent;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "ticket_departments"; }
};
BOOST_DESCRIBE_STRUCT(TicketDepartment, (),
                      (ID, Code, Name, Description, IsEnabled, SortOrder, MinMemberLevel, AutoReplyEnabled,
                       AutoReplyContent, CreatedAt, UpdatedAt))

// tickets: a support ticket.
struct Ticket {
  std::int64_t ID = 0;
  std::string TicketNo;
  std::int64_t UserID = 0;
  std::optional<std::int64_t> DepartmentID;
  std::optional<std::string> DepartmentName;
  std::optional<std::int64_t> InstanceID;
  std::string Subject;
  std::string Priority;
  std::string Status;
  std::optional<db::Time> LastMessageAt;
  std::optional<std::string> LastReplyBy;
  std::optional<std::int64_t> AssigneeID;
  std::optional<db::Time> AssignedAt;
  std::int64_t UserUnreadCount = 0;
  std::int64_t AdminUnreadCount = 0;
  std::optional<db::Time> ClosedAt;
  std::optional<std::int64_t> SatisfactionRating;
  std::optional<std::string> SatisfactionComment;
  std::optional<db::Time> SatisfactionRatedAt;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "tickets"; }
};
BOOST_DESCRIBE_STRUCT(Ticket, (),
                      (ID, TicketNo, UserID, DepartmentID, DepartmentName, InstanceID, Subject, Priority, Status,
                       LastMessageAt, LastReplyBy, AssigneeID, AssignedAt, UserUnreadCount, AdminUnreadCount,
                       ClosedAt, SatisfactionRating, SatisfactionComment, SatisfactionRatedAt, CreatedAt,
                       UpdatedAt))

// ticket_messages: one message of a ticket.
struct TicketMessage {
  std::int64_t ID = 0;
  std::int64_t TicketID = 0;
  std::string SenderType;
  std::optional<std::int64_t> SenderID;
  std::string Content;
  db::JSONRaw Attachments;
  bool IsInternal = false;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "ticket_messages"; }
};
BOOST_DESCRIBE_STRUCT(TicketMessage, (),
                      (ID, TicketID, SenderType, SenderID, Content, Attachments, IsInternal, CreatedAt, UpdatedAt))

// ticket_events: one entry of a ticket's history.
struct TicketEvent {
  std::int64_t ID = 0;
  std::int64_t TicketID = 0;
  std::string ActorType;
  std::optional<std::int64_t> ActorID;
  std::string EventType;
  std::optional<std::string> FromValue;
  std::optional<std::string> ToValue;
  std::optional<std::string> Message;
  db::JSONRaw Meta;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "ticket_events"; }
};
BOOST_DESCRIBE_STRUCT(TicketEvent, (),
                      (ID, TicketID, ActorType, ActorID, EventType, FromValue, ToValue, Message, Meta, CreatedAt,
                       UpdatedAt))

// ticket_attachments: one uploaded ticket image, first unclaimed and then bound to a ticket message.
struct TicketAttachment {
  std::int64_t ID = 0;
  std::string Token;
  std::string StoragePath;
  std::optional<std::string> OriginalName;
  std::string ContentType;
  std::int64_t Size = 0;
  std::string UploadedByType;
  std::optional<std::int64_t> UploadedByID;
  std::optional<std::int64_t> TicketID;
  std::optional<std::int64_t> MessageID;
  bool IsClaimed = false;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "ticket_attachments"; }
};
BOOST_DESCRIBE_STRUCT(TicketAttachment, (),
                      (ID, Token, StoragePath, OriginalName, ContentType, Size, UploadedByType, UploadedByID,
                       TicketID, MessageID, IsClaimed, CreatedAt, UpdatedAt))

// ticket_reply_templates: a canned staff reply.
struct TicketReplyTemplate {
  std::int64_t ID = 0;
  std::string Title;
  std::string Content;
  std::optional<std::int64_t> DepartmentID;
  bool IsEnabled = false;
  std::int64_t SortOrder = 0;
  std::int64_t UsageCount = 0;
  std::optional<std::int64_t> CreatedByID;
  std::optional<std::int64_t> UpdatedByID;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "ticket_reply_templates"; }
};
BOOST_DESCRIBE_STRUCT(TicketReplyTemplate, (),
                      (ID, Title, Content, DepartmentID, IsEnabled, SortOrder, UsageCount, CreatedByID, UpdatedByID,
                       CreatedAt, UpdatedAt))

// system_settings: the run-time settings store, one row per dotted key (such as
// platform.frontend_url). `key` is a reserved word; the mapping quotes every identifier.
struct SystemSetting {
  std::int64_t ID = 0;
  std::string Key;
  db::JSONRaw Value;
  std::string Label;
  std::optional<std::string> Description;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "system_settings"; }
};
BOOST_DESCRIBE_STRUCT(SystemSetting, (), (ID, Key, Value, Label, Description, CreatedAt, UpdatedAt))

// task_run_logs: one run of a named task.
struct TaskRunLog {
  std::int64_t ID = 0;
  std::string TaskKey;
  std::string TaskName;
  std::string TriggerType;
  std::string Status;
  std::optional<std::int64_t> OperatorID;
  db::Time StartedAt{};
  std::optional<db::Time> FinishedAt;
  std::optional<std::int64_t> DurationMS;
  db::JSONRaw Summary;
  std::optional<std::string> ErrorMessage;
  db::Time CreatedAt{};
  db::Time UpdatedAt{};

  static constexpr std::string_view TableName() { return "task_run_logs"; }
};
BOOST_DESCRIBE_STRUCT(TaskRunLog, (),
                      (ID, TaskKey, TaskName, TriggerType, Status, OperatorID, StartedAt, FinishedAt, DurationMS,
                       Summary, ErrorMessage, CreatedAt, UpdatedAt))

}  // namespace orv::commerce
