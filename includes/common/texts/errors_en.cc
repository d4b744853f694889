/*
 * English texts of the result codes: the message of every code and the
 * description of the codes that have one. These are the reference texts: the
 * German, French and Chinese lists translate them code for code and keep
 * their placeholders. The texts are the program's own and are kept as they
 * are shown, wording included.
 */

#include "errors_tables.h"

namespace vxerrors {
namespace {

constexpr CodeText kMessages[] = {
    {VXEC_OK, "Success."},
    {VXEC_INVALID_SESSION, "Invalid session. Please check your internet connection."},
    {VXEC_MISSING_PARAMETERS, "Missing parameters."},
    {VXEC_WRONG_PROTOCOL,
        "Wrong protocol. Use a https:// connection for vexano (SSL) in your configuration."},
    {VXEC_OUTDATED_CLIENT, "Outdated vexano software!"},
    {VXEC_NOPLS_SUPPORT, "Your vexano provider does not support the vexano provider lookup service."},
    {VXEC_USER_LOCKED,
        "The account was locked due to possible misuse. Please try again in 10 minutes."},
    {VXEC_MISSING_2FA_AUTH, "Please unlock this device now."},
    {VXEC_INVALID_CREDENTIALS, "Invalid login or password."},
    {VXEC_INVALID_IDFILE, "Invalid identity file."},
    {VXEC_TOO_MANY_RECIPS, "Maximum 500 recipients allowed per operation."},
    {VXEC_AT_MONTH_LIMIT, "The monthly transaction limit was reached."},
    {VXEC_AT_PRIVATE_LIMIT, "The monthly transaction limit for free transactions was reached."},
    {VXEC_INVALID_SESSION_FILE, "Invalid session file."},
    {VXEC_INVALID_COMM_ADDRESS, "Invalid e-mail address for communication and notifications."},
    {VXEC_OLD_PASSWORD, "Invalid login with old password."},
    {VXEC_NOT_REGISTERED, "The given user is not yet a vexano user."},
    {VXEC_TID_NOT_FOUND, "Sorry, but this transaction can not be opened."},
    {VXEC_RECIP_NEEDS_AUTH,
        "Sorry, but this transaction can not be opened. The sender of this transaction stated, that "
        "the recipient needs to be authenticated."},
    {VXEC_SENDER_NEEDS_AUTH,
        "The message gets not opened, because you decided that the senders authentication level is not "
        "sufficient."},
    {VXEC_INVALID_SENDER_IDENTITY,
        "The clearing service will not deliver this message key because of invalid sender information."},
    {VXEC_ROAMING_DENIED,
        "The clearing service can not deliver the key, since the sender (or his vexano provider) "
        "prohibited delivery through clearing roaming."},
    {VXEC_DUBIOUS_RECIPIENT,
        "Sorry, but this transaction can not be opened, because you are not the desired recipient."},
    {VXEC_UPLOAD_NOT_ALLOWED, "You are not allowed to upload."},
    {VXEC_IDFILE_NEEDS_AUTH,
        "The identity file cannot be delivered. Please note that you need to be authenticated."},
    {VXEC_PREMIUM_EXPIRED, "Your orvinel professional membership has expired."},
    {VXEC_WRONG_UNLOCK_CODE, "Your unlock code is not valid for this identity file!"},
    {VXEC_NOT_DUNMARO_USER, "You are not allowed to post dunmaro transactions."},
    {VXEC_NOT_FELCAST_USER, "You are not allowed to post felcast transactions."},
    {VXEC_DOMAIN_BLACKLISTED,
        "One of the recipients e-mail addresses is blocked by your felcast exclusion filter list.\n"
        "Affected address or document: <email>"},
    {VXEC_NOT_KORAVEL_USER, "You are not allowed to create your own koraveles."},
    {VXEC_KORAVEL_FULL, "The koravel owner of <boxname> exceeds their size limit."},
    {VXEC_BOX_NOT_FOUND, "The koravel could not be found."},
    {VXEC_LIMIT_REACHED_OR_EXCEEDED, "Maximum reached or exceeded."},
    {VXEC_SSL_HANDSHAKE_ERROR,
        "A problem occurred while securely accessing the internet (SSL/TLS handshake failed)."},
    {VXEC_KORAVEL_OFFLINE,
        "Your vexano provider currently has koravel in maintenance mode. Please try again later."},
    {VXEC_PWRESET_COUNT_EXEEDED,
        "It is not possible to reset your password more than 10 times per hour. Please wait at least 1 "
        "hour before trying again."},
    {VXEC_PLS_ERROR,
        "The vexano Provider Lookup Service (PLS) was not able to determine your assignment to a "
        "vexano provider."},
    {VXEC_PROVIDER_MAINTENANCE_MODE,
        "Your vexano provider is currently in maintenance mode. Please try it later."},
    {VXEC_CLEARING_MAINTENANCE_MODE,
        "The vexano Clearing Service is currently in maintenance mode. Please try it later."},
    {VXEC_NO_INTERNET, "Internet connection problem."},
    {VXEC_PROTOCOL_ERROR, "Internal Protocol Error."},
    {VXEC_FILE_NOT_FOUND, "File not found: <file>"},
    {VXEC_DECRYPT_FIRST, "No decrypted vexano file available."},
    {VXEC_HEADER_NOT_FOUND, "Header information not found."},
    {VXEC_FILEID_NOT_ALLOWED, "FileID not allowed."},
    {VXEC_PARAMETER_NOT_SET,
        "Missing parameter. Please ensure, that you use the newest program version."},
    {VXEC_CANT_LOAD_IDFILE, "Can not open the identity file."},
    {VXEC_NOT_CONNECTED, "You need to be connected to a vexano provider for this function."},
    {VXEC_COMPOSE_FIRST, "Please compose a vexano file at first."},
    {VXEC_OUT_OF_MEMORY,
        "The program runs out of memory. Please consider sending smaller attachments."},
    {VXEC_CANT_OPEN_FILE, "A file can not be opened. Please check your paths and user rights."},
    {VXEC_CANT_WRITE,
        "Sorry, but the program can not access the user home directory. Please check your rights."},
    {VXEC_WRONG_PARAMETER_LENGTH,
        "Wrong parameter length. Please ensure, that you use the newest program version."},
    {VXEC_INVALID_EMAIL, "One or more e-mail addresses are not valid."},
    {VXEC_FAILED_TO_COPY, "Error while copying to the destination path. Please check your rights."},
    {VXEC_NO_DUNMARO_DIGEST, "There is no valid dunmaro information in this document."},
    {VXEC_LIB_ERROR,
        "Missing vexano system dependencies (check needed .dll / .so). Please re-install the software."},
    {VXEC_IDFILE_REQUIRED,
        "You need to be connected using a sufficiently authenticated account (using your individual "
        "identity file)."},
    {VXEC_INVALID_PARAMETER, "Invalid parameter."},
    {VXEC_ALREADY_DUNMARO, "The given file is already a dunmaro file."},
    {VXEC_NO_MULTIPLE_RECIPIENTS, "Only one recipient allowed for each message."},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD,
        "This message uses a compression or encryption algorithm that is not supported by your vexano "
        "client."},
    {VXEC_INVALID_PROVIDER_SIG, "The vexano provider signature is missing or invalid."},
    {VXEC_INVALID_HMAC, "The vexano provider response signature is invalid."},
    {VXEC_CANT_COPY_EXTERNAL,
        "The file '<file>' can not get opened or displayed. Access to external storage has been denied."},
    {VXEC_PDF_NOT_PARSABLE, "The PDF document '<file>' could not be processed."},
    {VXEC_CANT_WRITE_FILE,
        "Sorry, but the program can not write the path '<path>'. Please check your permissions."},
    {VXEC_OVERFLOW, "Overflow."},
    {VXEC_FEATURE_NOT_SUPPORTED,
        "Your vexano provider does not support this function. Please contact your vexano provider "
        "support to find out if this feature will get supported in the future."},
    {VXEC_USER_ABORT, "User aborted."},
    {VXEC_GENERAL,
        "Sorry, but an internal server error occurred Please contact your corresponding program "
        "support."},
    {VXEC_INVALID_CERT, "Invalid or not readable certificate."},
    {VXEC_CERT_EMAIL_MISMATCH,
        "The e-mail address of your certificate is not congruent with your vexano user data."},
    {VXEC_CERT_NAME_MISMATCH,
        "The name information of your certificate is not congruent with the data in your vexano "
        "account."},
    {VXEC_MOBILE_NUMBER_MISSING,
        "In order to authenticate you, your mobile phone number needs to be entered at your vexano "
        "account data."},
    {VXEC_UNLOCK_CODE_SMS_FAILED, "We were not able to send you your unlock code via SMS."},
    {VXEC_AUTH_NOT_SUPPORTED, "Your vexano provider does not support this authentication method."},
    {VXEC_INSUFFICIENT_PERMS, "You do not have enough permissions to complete this operation."},
    {VXEC_BOX_EXISTS, "You already are a member of this koravel under the name '<boxname>'."},
    {VXEC_BOX_FOLDER_EXISTS,
        "You already have a file or folder named '<name>'. Please choose an alternative koravel name "
        "or rename the existing file."},
    {VXEC_IS_BOX_OWNER, "This user is the owner of this koravel and cannot be invited."},
    {VXEC_INVALID_PATH_NAME,
        "The file name '<name>' is invalid. It will therefore be ignored. Avoid special characters "
        "(/?\\<>:*|\") and 'lptN', 'comN', 'con', 'nul' or 'prn'."},
    {VXEC_BOX_IN_LIST, "You already accepted an invitation to this koravel."},
    {VXEC_BOX_NAME_TAKEN,
        "You already have a koravel named '<boxname>'. Please choose an alternative koravel name."},
    {VXEC_DB_ERROR, "There has been a database error. It is:\n<error>"},
    {VXEC_CANNOT_OPEN_DB, "Cannot open database '<db>'"},
    {VXEC_SMTP_ERROR, "Failed to send message. Error message:\n\n<error>."},
    {VXEC_HARDWARE_CHANGED, "The configuration is invalid due to hardware changes or an update."},
    {VXEC_ONLINE, "Online."},
    {VXEC_OFFLINE, "Offline."},
    {VXEC_FILE_CONFLICT,
        "Your changes to the file '<file>' have overwritten the changes made by '<author>' on <date>."},
    {VXEC_WROTE_READ_ONLY_BOX,
        "You do not have write permissions to this koravel, but just added or modified a file named "
        "'<name>'. These changes will not be uploaded! They will also be overwritten when updates for "
        "a file by that name are downloaded. Please store this file or these changes somewhere else "
        "outside of this koravel."},
    {VXEC_CCA_UNKNOWN,
        "The database does not indicate whether another KORAVEL instance is running. Check running "
        "processes."},
    {VXEC_CCA_SHUTDOWN, "There is already a koravel instance running on this database."},
    {VXEC_FILE_CORRUPT,
        "The latest version of the file '<file>' seems to be corrupt. It has been set 'Local off' to "
        "prevent further download attempts. You might want to ask the author to update the file in "
        "order to get a new version."},
    {VXEC_INVALID_BOX_CREDENTIALS,
        "The koravel '<boxname>' has been removed because the user credentials were invalid. This "
        "happens when a user is removed."},
    {VXEC_PROVIDER_OUTDATED,
        "The vexano provider hosting the koravel '<boxname>' is at version '<providerVersion>'. "
        "Unfortunately this koravel client is only compatible with provider version "
        "'<minProviderVersion>' or above. You may want to contact the administrator at '<providerUrl>' "
        "about updating their installation."},
    {VXEC_INVITE_FAILED, "Failed inviting <email>."},
    {VXEC_BOX_FOLDER_GONE,
        "The folder for koravel '<boxname>' has been removed. Therefore synchronisation of this "
        "koravel will be stopped."},
    {VXEC_NO_PORT_465, "Do not try port 465 as libcurl may hang up."},
    {VXEC_FILE_EXISTS, "The file '<file>' already exists cannot not be overwritten."},
    {VXEC_INVALID_STATE, "The current instance state is invalid for this call."},
    {VXEC_INVALID_UID, "The given uid is invalid."},
    {VXEC_PATH_IS_FOLDER, "The given path is a folder."},
    {VXEC_INVALID_BOX_NAME,
        "The koravel name '<file>' is invalid. Please choose another name. Avoid special characters "
        "(/?\\<>:*|\") and 'lptN', 'comN', 'con', 'nul' or 'prn'."},
    {VXEC_INVALID_ROLE, "The given role id is invalid."},
    {VXEC_BOX_NOT_POSTED, "The box has not been posted and cannot be unsubscribed."},
    {VXEC_BOX_LIMIT_EXCEEDED,
        "Without an active koravel account, you can only use a maximum of one koravel at a time. You "
        "would have to remove the existing koravel from your koraveles list to accept this invitation "
        "(Edit koravel -> Drop membership)."},
    {VXEC_INVALID_INVITATION, "This koravel invitation is invalid."},
    {VXEC_BOX_CORRUPTED, "The koravel '<boxname>' has been corrupted."},
    {VXEC_FOLDER_GONE, "The folder '<file>' has been removed."},
    {VXEC_FOLDER_NOT_EMPTY, "The folder '<file>' is not empty."},
    {VXEC_INVITE_NOT_SENT,
        "<email> is now a member of this koravel, but the invitation could not be sent. The member is "
        "listed as not yet accepted and can be invited again."},
    {VXEC_INVITE_WAITING,
        "The invitation of <email> is waiting to be sent and will go by itself as soon as it can. You will be "
        "told once it has been sent; there is no need to invite <email> again."},
    {VXEC_INVITE_SENT, "The invitation of <email> has been sent."},
    {VXEC_ERROR_NOT_DEFINED, "Error code not defined."},
};

// This table is sparse: VXEC_OK and VXEC_FILE_NOT_FOUND, for example, have a message but no row
// here, so a lookup must accept finding nothing. Placeholders can differ from those of the
// message: VXEC_TID_NOT_FOUND needs <emails> and <provider> here, while its message needs none.
// For VXEC_GENERAL the whole description is <details>, so the visible text comes entirely from the
// value put in. VX_MAKER_WEB_URL has to be a macro that expands to a string literal, because it is
// joined to its neighbours by adjacency; a pointer constant in its place would not compile.
constexpr CodeText kDescriptions[] = {
    {VXEC_MISSING_PARAMETERS,
        "Usually, this error is the result of an outdated version of the program or a poor internet "
        "connection quality.\n\nPlease retry at first. If also an update of the software will not "
        "help, please contact the support team of your vexano provider."},
    {VXEC_OUTDATED_CLIENT,
        "Please update your installation with the most recent version from your vexano provider. "
        "Unfortunately, this version is no longer working."},
    {VXEC_NOPLS_SUPPORT,
        "Please choose your vexano provider and supply your vexano username instead of the earlier "
        "provided e-mail address in order to log in the old way. In many cases the username is "
        "identical to the e-mail address."},
    {VXEC_MISSING_2FA_AUTH,
        "A text message has been sent to your mobile device. Open the link it contains to unlock this "
        "device."},
    {VXEC_INVALID_CREDENTIALS,
        "Please check the user name and the password you entered. Please note that the password is "
        "case sensitive."},
    {VXEC_INVALID_IDFILE,
        "This error is generally caused by changing computer hardware. To solve the problem, delete "
        "the current identity file and/or request your identity file again (configuration dialogue)."},
    {VXEC_AT_MONTH_LIMIT, "Please contact your vexano provider to increase this limit."},
    {VXEC_AT_PRIVATE_LIMIT,
        "In order to send more vexano messages, you need to upgrade to a orvinel professional account. "
        "You can find this option in your web portal."},
    {VXEC_INVALID_COMM_ADDRESS,
        "The e-mail address, given as sender and reply address and for provider notifications, must be "
        "one of the addresses you've registered in your vexano account. Please check your chosen "
        "sender address or the vexano client settings."},
    {VXEC_OLD_PASSWORD,
        "You tried to login with your old password. But it was changed in the meantime. Please "
        "configure this software to use the new password."},
    {VXEC_NOT_REGISTERED,
        "The email address you provided is not yet a vexano user. You may want to invite him to vexano "
        "first?"},
    {VXEC_TID_NOT_FOUND,
        "The reason may be:\n\n- you are not the desired recipient\n- your e-mail address is not "
        "configured for vexano\n\nTo open this message, one of the following e-mail addresses must be "
        "yours:\n<emails>\n\nYou need to register this e-mail address at your vexano provider "
        "(<provider>)."},
    {VXEC_RECIP_NEEDS_AUTH,
        "Your authentication level is not sufficient. Please visit your portal and start "
        "authentication. If you can not find this option, please contact your vexano provider support."},
    {VXEC_SENDER_NEEDS_AUTH, "You can change this option in your web menu."},
    {VXEC_INVALID_SENDER_IDENTITY, "Please notify the sender and ask him to send the message again."},
    {VXEC_ROAMING_DENIED,
        "Please notify the sender and ask him to deliver the message in a way that you allowed to open."},
    {VXEC_DUBIOUS_RECIPIENT,
        "The reason may be:\n\n- you are not the desired recipient\n- your e-mail address is not "
        "configured for vexano\n\nTo open this message, one of the following e-mail addresses must be "
        "yours:\n<emails>\n\nYou need to register this e-mail address at your vexano provider "
        "(<provider>)."},
    {VXEC_UPLOAD_NOT_ALLOWED,
        "The permission to upload the VXN file must be enabled by the vexano provider (e.g. for "
        "felcast plus)."},
    {VXEC_PREMIUM_EXPIRED,
        "To be able to create new vexano messages, you need to apply to the premium membership in your "
        "portal. As a standard member, you can always open and read vexano messages free of charge."},
    {VXEC_WRONG_UNLOCK_CODE,
        "The unlock code must be entered exactly the same way you received it. Please note that it is "
        "case sensitive."},
    {VXEC_NOT_DUNMARO_USER, "Please contact your vexano provider to unlock this feature."},
    {VXEC_NOT_FELCAST_USER, "Please contact your vexano provider to unlock this feature."},
    {VXEC_DOMAIN_BLACKLISTED,
        "You can define a blocking list of domains in your vexano provider portal to prevent felcast "
        "deliveries to them. The affected transaction is addressed to one of the given domains. Please "
        "change the recipient address to comply with these rules."},
    {VXEC_NOT_KORAVEL_USER,
        "Please login to your vexano provider web portal and order the koravel feature. If you can not "
        "find this option, please contact your vexano provider support."},
    {VXEC_SSL_HANDSHAKE_ERROR,
        "Please report this error with this text to your network administrator. In most cases, a very "
        "restrictive proxy server is the reason for this problem. Please make sure that this PC is "
        "able to access all relevant internet destinations. This also includes certificate revocation "
        "lists (CRL) of SSL certificates! More information: "
        VX_MAKER_WEB_URL "/checkWhitelist.php"},
    {VXEC_PLS_ERROR,
        "Please use the upcoming dialogue for configuration. There you need to enter the vexano "
        "username instead of the e-mail address."},
    {VXEC_NO_INTERNET,
        "Please check your firewall-, proxy- and internet connection settings.\n\nIf you are using a "
        "proxy with authentication, please enter the needed values in your vexano software "
        "configuration."},
    {VXEC_PROTOCOL_ERROR,
        "In many cases, this error is caused by missing proxy server information. Please check, if you "
        "need a proxy server to access the internet. If so, please enter this information in the "
        "corresponding vexano dialogues.\nPlease make sure you are using the latest version of the "
        "program and your Internet connection is working."},
    {VXEC_HEADER_NOT_FOUND, "The given file does not seem to be a vexano file."},
    {VXEC_NO_DUNMARO_DIGEST, "It does not seem to be a dunmaro file."},
    {VXEC_INVALID_PARAMETER,
        "Maybe a entered value is invalid or another data is wrong (maybe something like reminder "
        "settings etc.)."},
    {VXEC_ALREADY_DUNMARO,
        "You can not make a document a dunmaro document, if it is already a registered dunmaro "
        "document."},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD,
        "Please update your vexano software to the most recent version."},
    {VXEC_GENERAL, "<details>"},
    {VXEC_BOX_CORRUPTED,
        "This most likely happened sometime in the past. No more file changes will be accepted in this "
        "box. Please create a new box in its place instead."},
    {VXEC_ERROR_NOT_DEFINED,
        "Sadly, there is no more detailed information about the reason for this error. Please check, "
        "if you entered all information. If the error still occurs, please contact the support of your "
        "vexano provider."},
};

}  // namespace

// The tables sit in the unnamed namespace and so have internal linkage; this function, outside it,
// is how other source files get at them. Both arrays have static storage duration, so a pointer or
// view into them stays valid after the call returns. The order within the braces matters, messages
// first and descriptions second: both arrays hold CodeText, so their element type does not tell
// them apart if they are swapped. Their lengths differ, and a position in one says nothing about
// the other: the first row is VXEC_OK in the messages but VXEC_MISSING_PARAMETERS in the
// descriptions, so rows must be matched by code, not by index.
LanguageLists englishLists() { return {kMessages, kDescriptions}; }

}  // namespace vxerrors
