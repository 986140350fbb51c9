// The tables of the ten content databases, as their CREATE statements are written into the
// files (readers of the databases rely on these exact texts), and each handler's table list
// in creation order.
#pragma once

#include <array>

#include "cache/db_handler.h"

namespace orbpim::schema {

// The indentation of the definitions inside the statements.
#define ORB_T9 "\t\t\t\t\t\t\t\t\t"
// These two are eight tabs with two blanks, for the folder and change log tables, or with one
// blank, for files_data. SQLite keeps the text of a CREATE statement in its schema table, so this
// white space ends up in the database file.
#define ORB_T8B2 "\t\t\t\t\t\t\t\t  "
#define ORB_T8B1 "\t\t\t\t\t\t\t\t "

// The parenthesis stays open and no comma follows the last column: a table ends the list with ")"
// or goes on with "," and columns of its own, as bookmark_data does.
#define ORB_BLOB_COLUMNS                                                             \
  "(" ORB_T9 "uid INTEGER PRIMARY KEY," ORB_T9 "folder_uid INTEGER," ORB_T9          \
  "binary_data_length INTEGER," ORB_T9 "binary_data BLOB," ORB_T9 "modified_time_stamp INTEGER"

inline constexpr SqlText kFolderIndex = "create index folder_index on folder_data (parent_folder_uid)";
inline constexpr SqlText kChangelogIndex =
    "create index changelog_index_ex on changelog_data_ex (modified_time_stamp)";
// Both index arrays serve twice, for the common tables below and for the tables of the same names
// in kContacts.
inline constexpr std::array<SqlText, 1> kFolderIndexes{kFolderIndex};
inline constexpr std::array<SqlText, 1> kChangelogIndexes{kChangelogIndex};

// folder_uid has no declared type, so it is no alias of the rowid and SQLite stores a key just as
// it is bound: the number 5 and the text '5' would be two different keys.
inline constexpr TableDefinition kFolderTable{
    "folder_data",
    "create table folder_data (" ORB_T8B2 "folder_uid PRIMARY KEY UNIQUE," ORB_T8B2
    "name TEXT," ORB_T8B2 "parent_folder_uid INTEGER," ORB_T8B2 "attributes INTEGER," ORB_T8B2
    "mime_type TEXT," ORB_T8B2 "modified_time_stamp INTEGER)",
    kFolderIndexes};
// No column is unique here, so an item that is added and later replaced can have a row for each
// change.
inline constexpr TableDefinition kChangelogTable{
    "changelog_data_ex",
    "create table changelog_data_ex (" ORB_T8B2 "uid INTEGER," ORB_T8B2 "folder_uid INTEGER," ORB_T8B2
    "operation INTEGER," ORB_T8B2 "item INTEGER," ORB_T8B2 "modified_time_stamp INTEGER)",
    kChangelogIndexes};

// A content table followed by the two tables every database has.
inline constexpr std::array<TableDefinition, 3> WithCommonTables(TableDefinition content) {
  // The content table comes first, so element 0 of a list made here is the table that differs
  // between the databases.
  return {content, kFolderTable, kChangelogTable};
}

// The empty last member means no extra index. A lookup by uid needs none, since an INTEGER PRIMARY
// KEY is the rowid itself.
inline constexpr auto kCalendar = WithCommonTables(
    {"calendar_data", "create table calendar_data" ORB_BLOB_COLUMNS ")", {}});
inline constexpr auto kSms =
    WithCommonTables({"sms_data", "create table sms_data" ORB_BLOB_COLUMNS ")", {}});
inline constexpr auto kEmail =
    WithCommonTables({"email_data", "create table email_data" ORB_BLOB_COLUMNS ")", {}});
inline constexpr auto kContactGroups = WithCommonTables(
    {"contact_group_data", "create table contact_group_data" ORB_BLOB_COLUMNS ")", {}});
inline constexpr auto kBookmarks = WithCommonTables(
    {"bookmark_data",
     "create table bookmark_data" ORB_BLOB_COLUMNS "," ORB_T9 "generic_text_field TEXT)",
     {}});
// SQLite finds a table whatever the case of its name, but the stored text keeps these capitals.
inline constexpr auto kGenericFiles = WithCommonTables(
    {"GENERIC_FILE_DATA",
     "create table GENERIC_FILE_DATA" ORB_BLOB_COLUMNS "," ORB_T9 "generic_text_field TEXT," ORB_T9
     "mime_type TEXT)",
     {}});

inline constexpr std::array<SqlText, 1> kMmsIndexes{"create index mms_index on mms_data (status)"};
// Written out in full because status stands in the middle, before binary_data_length, where the
// shared column macro has no room for it.
inline constexpr auto kMms = WithCommonTables(
    {"mms_data",
     "create table mms_data(" ORB_T9 "uid INTEGER PRIMARY KEY," ORB_T9 "folder_uid INTEGER," ORB_T9
     "status INTEGER," ORB_T9 "binary_data_length INTEGER," ORB_T9 "binary_data BLOB," ORB_T9
     "modified_time_stamp INTEGER)",
     kMmsIndexes});

// The index holds the whole text of each note a second time, next to the table's copy.
inline constexpr std::array<SqlText, 1> kNoteIndexes{"create index note_index on note_data (note)"};
// A note has a text column in place of the length and blob columns.
inline constexpr auto kNotes = WithCommonTables(
    {"note_data",
     "create table note_data(" ORB_T9 "uid INTEGER PRIMARY KEY," ORB_T9 "folder_uid INTEGER," ORB_T9
     "note TEXT," ORB_T9 "modified_time_stamp INTEGER)",
     kNoteIndexes});

// Two blobs, each behind its own length column: the metadata and the content of the file.
inline constexpr auto kFiles = WithCommonTables(
    {"files_data",
     "create table files_data (" ORB_T8B1 "uid INTEGER PRIMARY KEY UNIQUE," ORB_T8B1
     "folder_uid INTEGER," ORB_T8B1 "version INTEGER," ORB_T8B1 "file_name TEXT," ORB_T8B1
     "file_type TEXT," ORB_T8B1 "file_path_device TEXT," ORB_T8B1 "file_path_pc TEXT," ORB_T8B1
     "file_size INTEGER," ORB_T8B1 "file_created_time INTEGER," ORB_T8B1
     "file_modified_time INTEGER," ORB_T8B1 "file_accessed_time INTEGER," ORB_T8B1
     "file_attributes INTEGER," ORB_T8B1 "meta_data_len INTEGER," ORB_T8B1 "meta_data BLOB," ORB_T8B1
     "file_data_len INTEGER," ORB_T8B1 "file_data BLOB," ORB_T8B1 "modified_time_stamp INTEGER)",
     {}});

// The contacts database writes its statements in a style of its own.
inline constexpr std::array<SqlText, 1> kNumberIndexes{
    "create index number_index on number_data (number_full, number_modified)"};
inline constexpr std::array<SqlText, 1> kStringIndexes{
    "create index string_index on string_data (text_data)"};
// The list is spelled out because the two search tables stand between the folder table and the
// change log, and the common definitions differ in text and lack the UNIQUE. In both search tables
// uid is not unique: a contact has one row for each number or text. The INTEGER type of
// number_modified makes SQLite store "0123" as 123, while "+49 170 1", which is no number, stays
// text.
inline constexpr std::array<TableDefinition, 5> kContacts{{
    {"contacts_data",
     "CREATE TABLE contacts_data (uid INTEGER PRIMARY KEY,folder_uid INTEGER,binary_data_length "
     "INTEGER,binary_data BLOB,modified_time_stamp INTEGER)",
     {}},
    {"folder_data",
     "CREATE TABLE folder_data (folder_uid PRIMARY KEY, name TEXT, parent_folder_uid INTEGER, "
     "attributes INTEGER, mime_type TEXT, modified_time_stamp INTEGER)",
     kFolderIndexes},
    {"number_data",
     "CREATE TABLE number_data (uid INTEGER, number_type INTEGER, number_full TEXT, "
     "number_modified INTEGER )",
     kNumberIndexes},
    {"string_data",
     "CREATE TABLE string_data (uid INTEGER, field_type INTEGER, field_subtype INTEGER, text_data "
     "TEXT)",
     kStringIndexes},
    {"changelog_data_ex",
     "CREATE TABLE changelog_data_ex (uid INTEGER, folder_uid INTEGER, operation INTEGER, item "
     "INTEGER, modified_time_stamp INTEGER)",
     kChangelogIndexes},
}};

#undef ORB_BLOB_COLUMNS
#undef ORB_T8B1
#undef ORB_T8B2
#undef ORB_T9

}  // namespace orbpim::schema
