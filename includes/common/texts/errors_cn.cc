/*
 * Simplified Chinese texts of the result codes, translated code for code
 * from errors_en.cc with the same placeholders. Product words such as
 * vexano, koravel, dunmaro, felcast and orvinel stay in Latin letters with a
 * blank on either side. Terms: provider "提供商", identity file "身份文件",
 * clearing service "清算服务", unlock code "解锁码", transaction "事务".
 * Sentences use full-width punctuation; a label directly followed by a
 * placeholder uses ": " as in "找不到文件: <file>".
 */

#include "errors_tables.h"

namespace vxerrors {
namespace {

// Simplified Chinese short messages, one row per result code. toMap loads the rows with emplace,
// so row order is free, but if a code appeared twice the first row would win and the later one
// would be dropped silently. A code without a row gives NULL for "cn"; there is no fallback to
// English, so a new code needs a row here too. Placeholder names must stay untranslated, because
// errorResolv searches for "<" + member name + ">": with params {"file":"a.txt"} the
// VXEC_FILE_NOT_FOUND text becomes "找不到文件: a.txt", while a translated name would stay visible as
// it is.
constexpr CodeText kMessages[] = {
    {VXEC_OK, "成功。"},
    {VXEC_INVALID_SESSION, "无效的会话。 请检查您的互联网连接。"},
    {VXEC_MISSING_PARAMETERS, "缺少参数。"},
    {VXEC_WRONG_PROTOCOL, "协议错误。请在您的配置中为 vexano 使用 https:// 连接（SSL）。"},
    {VXEC_OUTDATED_CLIENT, "vexano 软件已过时！"},
    {VXEC_NOPLS_SUPPORT, "您的 vexano 提供商不支持 vexano 提供商查找服务。"},
    {VXEC_USER_LOCKED, "由于可能存在滥用行为，该账户已被锁定。请在 10 分钟后重试。"},
    {VXEC_MISSING_2FA_AUTH, "请立即解锁此设备。"},
    {VXEC_INVALID_CREDENTIALS, "登录名或密码无效。"},
    {VXEC_INVALID_IDFILE, "身份文件无效。"},
    {VXEC_TOO_MANY_RECIPS, "每次操作最多允许 500 个收件人。"},
    {VXEC_AT_MONTH_LIMIT, "已达到每月事务上限。"},
    {VXEC_AT_PRIVATE_LIMIT, "已达到免费事务的每月上限。"},
    {VXEC_INVALID_SESSION_FILE, "会话文件无效。"},
    {VXEC_INVALID_COMM_ADDRESS, "用于通信和通知的电子邮件地址无效。"},
    {VXEC_OLD_PASSWORD, "使用旧密码登录无效。"},
    {VXEC_NOT_REGISTERED, "该用户还不是 vexano 用户。"},
    {VXEC_TID_NOT_FOUND, "抱歉，无法打开此事务。"},
    {VXEC_RECIP_NEEDS_AUTH, "抱歉，无法打开此事务。此事务的发件人规定收件人必须经过身份验证。"},
    {VXEC_SENDER_NEEDS_AUTH, "消息未被打开，因为您已设定发件人的身份验证级别不足。"},
    {VXEC_INVALID_SENDER_IDENTITY, "由于发件人信息无效，清算服务不会递送此消息密钥。"},
    {VXEC_ROAMING_DENIED,
        "清算服务无法递送该密钥，因为发件人（或其 vexano 提供商）禁止通过清算漫游进行递送。"},
    {VXEC_DUBIOUS_RECIPIENT, "抱歉，无法打开此事务，因为您不是预期的收件人。"},
    {VXEC_UPLOAD_NOT_ALLOWED, "您无权上传。"},
    {VXEC_IDFILE_NEEDS_AUTH, "无法递送身份文件。请注意，您需要经过身份验证。"},
    {VXEC_PREMIUM_EXPIRED, "您的 orvinel professional 会员资格已过期。"},
    {VXEC_WRONG_UNLOCK_CODE, "您的解锁码对此身份文件无效！"},
    {VXEC_NOT_DUNMARO_USER, "您无权发送 dunmaro 事务。"},
    {VXEC_NOT_FELCAST_USER, "您无权发送 felcast 事务。"},
    {VXEC_DOMAIN_BLACKLISTED,
        "其中一个收件人的电子邮件地址被您的 felcast 排除过滤列表阻止。\n受影响的地址或文档: <email>"},
    {VXEC_NOT_KORAVEL_USER, "您无权创建自己的 koravel。"},
    {VXEC_KORAVEL_FULL, "这个 koravel 的所有者超过了他们的尺寸限制。"},
    {VXEC_BOX_NOT_FOUND, "找不到该 koravel。"},
    {VXEC_LIMIT_REACHED_OR_EXCEEDED, "已达到或超过上限。"},
    {VXEC_SSL_HANDSHAKE_ERROR, "安全访问互联网时出现问题（SSL/TLS 握手失败）。"},
    {VXEC_KORAVEL_OFFLINE, "您的 vexano 提供商目前已将 koravel 置于维护模式。请稍后重试。"},
    {VXEC_PWRESET_COUNT_EXEEDED, "每小时重置密码不能超过 10 次。请至少等待 1 小时后再试。"},
    {VXEC_PLS_ERROR, "vexano 提供商查找服务（PLS）无法确定您所属的 vexano 提供商。"},
    {VXEC_PROVIDER_MAINTENANCE_MODE, "您的 vexano 提供商目前处于维护模式。请稍后重试。"},
    {VXEC_CLEARING_MAINTENANCE_MODE, "vexano 清算服务目前处于维护模式。请稍后重试。"},
    {VXEC_NO_INTERNET, "互联网连接出现问题。"},
    {VXEC_PROTOCOL_ERROR, "内部协议错误。"},
    {VXEC_FILE_NOT_FOUND, "找不到文件: <file>"},
    {VXEC_DECRYPT_FIRST, "没有可用的已解密 vexano 文件。"},
    {VXEC_HEADER_NOT_FOUND, "找不到标头信息。"},
    {VXEC_FILEID_NOT_ALLOWED, "不允许使用 FileID。"},
    {VXEC_PARAMETER_NOT_SET, "缺少参数。请确保您使用的是最新版本的程序。"},
    {VXEC_CANT_LOAD_IDFILE, "无法打开身份文件。"},
    {VXEC_NOT_CONNECTED, "使用此功能需要连接到 vexano 提供商。"},
    {VXEC_COMPOSE_FIRST, "请先撰写一个 vexano 文件。"},
    {VXEC_OUT_OF_MEMORY, "程序内存不足。请考虑发送较小的附件。"},
    {VXEC_CANT_OPEN_FILE, "无法打开文件。请检查您的路径和用户权限。"},
    {VXEC_CANT_WRITE, "抱歉，程序无法访问用户主目录。请检查您的权限。"},
    {VXEC_WRONG_PARAMETER_LENGTH, "参数长度错误。请确保您使用的是最新版本的程序。"},
    {VXEC_INVALID_EMAIL, "一个或多个电子邮件地址无效。"},
    {VXEC_FAILED_TO_COPY, "复制到目标路径时出错。请检查您的权限。"},
    {VXEC_NO_DUNMARO_DIGEST, "此文档中没有有效的 dunmaro 信息。"},
    {VXEC_LIB_ERROR, "缺少 vexano 系统依赖项（请检查所需的 .dll / .so）。请重新安装该软件。"},
    {VXEC_IDFILE_REQUIRED, "您需要使用经过充分身份验证的账户（使用您的个人身份文件）进行连接。"},
    {VXEC_INVALID_PARAMETER, "参数无效。"},
    {VXEC_ALREADY_DUNMARO, "该文件已经是 dunmaro 文件。"},
    {VXEC_NO_MULTIPLE_RECIPIENTS, "每条消息只允许一个收件人。"},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD, "此消息使用了您的 vexano 客户端不支持的压缩或加密算法。"},
    {VXEC_INVALID_PROVIDER_SIG, "vexano 提供商签名缺失或无效。"},
    {VXEC_INVALID_HMAC, "vexano 提供商的响应签名无效。"},
    {VXEC_CANT_COPY_EXTERNAL, "无法打开或显示文件 '<file>'。对外部存储的访问已被拒绝。"},
    {VXEC_PDF_NOT_PARSABLE, "无法处理 PDF 文档 '<file>'。"},
    {VXEC_CANT_WRITE_FILE, "抱歉，程序无法写入路径 '<path>'。请检查您的权限。"},
    {VXEC_OVERFLOW, "溢出。"},
    {VXEC_FEATURE_NOT_SUPPORTED,
        "您的 vexano 提供商不支持此功能。请联系您的 vexano 提供商支持团队，了解将来是否会支持此功能。"},
    {VXEC_USER_ABORT, "用户已中止。"},
    {VXEC_GENERAL, "抱歉，发生了内部服务器错误。请联系相应的程序支持团队。"},
    {VXEC_INVALID_CERT, "证书无效或无法读取。"},
    {VXEC_CERT_EMAIL_MISMATCH, "您证书中的电子邮件地址与您的 vexano 用户数据不一致。"},
    {VXEC_CERT_NAME_MISMATCH, "您证书中的姓名信息与您 vexano 账户中的数据不一致。"},
    {VXEC_MOBILE_NUMBER_MISSING,
        "为了对您进行身份验证，需要在您的 vexano 账户数据中填写您的手机号码。"},
    {VXEC_UNLOCK_CODE_SMS_FAILED, "我们无法通过 SMS 向您发送解锁码。"},
    {VXEC_AUTH_NOT_SUPPORTED, "您的 vexano 提供商不支持此身份验证方法。"},
    {VXEC_INSUFFICIENT_PERMS, "您没有足够的权限来完成此操作。"},
    {VXEC_BOX_EXISTS, "您已经是此 koravel 的成员，名称为 '<boxname>'。"},
    {VXEC_BOX_FOLDER_EXISTS,
        "您已有名为 '<name>' 的文件或文件夹。请选择其他 koravel 名称，或重命名现有文件。"},
    {VXEC_IS_BOX_OWNER, "此用户是该 koravel 的所有者，无法被邀请。"},
    {VXEC_INVALID_PATH_NAME,
        "文件名 '<name>' 无效，因此将被忽略。请避免使用特殊字符 (/?\\<>:*|\") 以及 "
        "'lptN'、'comN'、'con'、'nul' 或 'prn'。"},
    {VXEC_BOX_IN_LIST, "您已经接受了此 koravel 的邀请。"},
    {VXEC_BOX_NAME_TAKEN, "您已有名为 '<boxname>' 的 koravel。请选择其他 koravel 名称。"},
    {VXEC_DB_ERROR, "发生了数据库错误。错误为：\n<error>"},
    {VXEC_CANNOT_OPEN_DB, "无法打开数据库 '<db>'"},
    {VXEC_SMTP_ERROR, "发送消息失败。错误消息：\n\n<error>。"},
    {VXEC_HARDWARE_CHANGED, "由于硬件更改或更新，配置无效。"},
    {VXEC_ONLINE, "在线。"},
    {VXEC_OFFLINE, "离线。"},
    {VXEC_FILE_CONFLICT, "您对文件 '<file>' 的更改覆盖了 '<author>' 于 <date> 所做的更改。"},
    {VXEC_WROTE_READ_ONLY_BOX,
        "您对此 koravel 没有写入权限，但刚刚添加或修改了名为 '<name>' 的文件。这些更改不会被上传！"
        "当下载同名文件的更新时，这些更改也会被覆盖。请将此文件或这些更改保存到此 koravel "
        "之外的其他位置。"},
    {VXEC_CCA_UNKNOWN, "数据库无法表明是否有其他 KORAVEL 实例正在运行。请检查正在运行的进程。"},
    {VXEC_CCA_SHUTDOWN, "此数据库上已有一个 koravel 实例正在运行。"},
    {VXEC_FILE_CORRUPT,
        "文件 '<file>' 的最新版本似乎已损坏。已将其设为 'Local off'，以防止再次尝试下载。"
        "您可以请作者更新该文件，以获取新版本。"},
    {VXEC_INVALID_BOX_CREDENTIALS,
        "koravel '<boxname>' 已被删除，因为用户凭据无效。当用户被移除时会发生这种情况。"},
    {VXEC_PROVIDER_OUTDATED,
        "托管 koravel '<boxname>' 的 vexano 提供商的版本为 '<providerVersion>'。遗憾的是，此 koravel "
        "客户端仅兼容 '<minProviderVersion>' 或更高版本的提供商。您可以联系 '<providerUrl>' 的管理员，"
        "请其更新安装。"},
    {VXEC_INVITE_FAILED, "邀请 <email> 失败。"},
    {VXEC_BOX_FOLDER_GONE, "koravel '<boxname>' 的文件夹已被删除。因此将停止此 koravel 的同步。"},
    {VXEC_NO_PORT_465, "请勿尝试使用端口 465，因为 libcurl 可能会挂起。"},
    {VXEC_FILE_EXISTS, "文件 '<file>' 已存在，无法覆盖。"},
    {VXEC_INVALID_STATE, "当前实例状态对此调用无效。"},
    {VXEC_INVALID_UID, "给定的 uid 无效。"},
    {VXEC_PATH_IS_FOLDER, "给定的路径是一个文件夹。"},
    {VXEC_INVALID_BOX_NAME,
        "koravel 名称 '<file>' 无效。请选择其他名称。请避免使用特殊字符 (/?\\<>:*|\") 以及 "
        "'lptN'、'comN'、'con'、'nul' 或 'prn'。"},
    {VXEC_INVALID_ROLE, "给定的角色 ID 无效。"},
    {VXEC_BOX_NOT_POSTED, "该文件箱尚未提交，无法取消订阅。"},
    {VXEC_BOX_LIMIT_EXCEEDED,
        "没有有效的 koravel 账户时，您一次最多只能使用一个 koravel。要接受此邀请，您必须先从 koravel "
        "列表中移除现有的 koravel（编辑 koravel -> 退出成员资格）。"},
    {VXEC_INVALID_INVITATION, "此 koravel 邀请无效。"},
    {VXEC_BOX_CORRUPTED, "koravel '<boxname>' 已损坏。"},
    {VXEC_FOLDER_GONE, "文件夹 '<file>' 已被删除。"},
    {VXEC_FOLDER_NOT_EMPTY, "文件夹 '<file>' 不为空。"},
    {VXEC_INVITE_NOT_SENT, "<email> 现已是此 koravel 的成员，但邀请未能发送。该成员显示为尚未接受，可以再次邀请。"},
    {VXEC_INVITE_WAITING, "发给 <email> 的邀请正在等待发送，一有可能便会自动发出。邀请发出后会通知您，无需再次邀请 <email>。"},
    {VXEC_INVITE_SENT, "发给 <email> 的邀请已发出。"},
    {VXEC_ERROR_NOT_DEFINED, "错误代码未定义。"},
};

// Longer Chinese texts for a subset of the codes in kMessages. For a code left out here errorDesc
// returns NULL, and errorResolv then leaves the caller's description pointer untouched. The
// VXEC_GENERAL row is nothing but "<details>", so its whole text comes from the event:
// {"details":"disk full"} yields "disk full", and without that member the raw token remains. The
// VXEC_TID_NOT_FOUND and VXEC_DUBIOUS_RECIPIENT rows both expect the members "emails" and
// "provider". VX_MAKER_WEB_URL has to expand to a string literal, since it is joined with its
// neighbours at compile time.
constexpr CodeText kDescriptions[] = {
    {VXEC_MISSING_PARAMETERS,
        "通常，此错误是由于程序版本过旧或互联网连接质量不佳造成的。\n\n请先重试。"
        "如果更新软件后仍无法解决，请联系您的 vexano 提供商的支持团队。"},
    {VXEC_OUTDATED_CLIENT,
        "请使用您的 vexano 提供商提供的最新版本更新您的安装。遗憾的是，此版本已无法继续使用。"},
    {VXEC_NOPLS_SUPPORT,
        "请选择您的 vexano 提供商，并提供您的 vexano 用户名（而不是之前提供的电子邮件地址），"
        "以便按原来的方式登录。在许多情况下，用户名与电子邮件地址相同。"},
    {VXEC_MISSING_2FA_AUTH, "一条短信已发送到您的移动设备。请打开其中的链接以解锁此设备。"},
    {VXEC_INVALID_CREDENTIALS,
        "请检查您输入的用户名和密码。请注意，密码区分大小写。"},
    {VXEC_INVALID_IDFILE,
        "此错误通常是由于更换计算机硬件引起的。要解决此问题，"
        "请删除当前的身份文件和/或重新申请您的身份文件（配置对话框）。"},
    {VXEC_AT_MONTH_LIMIT, "请联系您的 vexano 提供商以提高此上限。"},
    {VXEC_AT_PRIVATE_LIMIT,
        "要发送更多 vexano 消息，您需要升级到 orvinel professional 账户。"
        "您可以在您的门户网站中找到此选项。"},
    {VXEC_INVALID_COMM_ADDRESS,
        "用作发件人地址、回复地址以及接收提供商通知的电子邮件地址，必须是您在 vexano "
        "账户中注册的地址之一。请检查您所选的发件人地址或 vexano 客户端设置。"},
    {VXEC_OLD_PASSWORD, "您尝试使用旧密码登录，但该密码已在此期间被更改。请将此软件配置为使用新密码。"},
    {VXEC_NOT_REGISTERED, "您提供的电子邮件地址还不是 vexano 用户。您是否想先邀请其加入 vexano？"},
    {VXEC_TID_NOT_FOUND,
        "原因可能是：\n\n- 您不是预期的收件人\n- 您的电子邮件地址未针对 vexano 进行配置\n\n"
        "要打开此消息，以下电子邮件地址之一必须属于您：\n<emails>\n\n您需要在您的 vexano "
        "提供商（<provider>）处注册此电子邮件地址。"},
    {VXEC_RECIP_NEEDS_AUTH,
        "您的身份验证级别不足。请访问您的门户网站并开始身份验证。如果找不到此选项，请联系您的 vexano "
        "提供商支持团队。"},
    {VXEC_SENDER_NEEDS_AUTH, "您可以在您的网页菜单中更改此选项。"},
    {VXEC_INVALID_SENDER_IDENTITY, "请通知发件人并请其重新发送该消息。"},
    {VXEC_ROAMING_DENIED, "请通知发件人并请其以您允许打开的方式递送该消息。"},
    {VXEC_DUBIOUS_RECIPIENT,
        "原因可能是：\n\n- 您不是预期的收件人\n- 您的电子邮件地址未针对 vexano 进行配置\n\n"
        "要打开此消息，以下电子邮件地址之一必须属于您：\n<emails>\n\n您需要在您的 vexano "
        "提供商（<provider>）处注册此电子邮件地址。"},
    {VXEC_UPLOAD_NOT_ALLOWED, "上传 VXN 文件的权限必须由 vexano 提供商启用（例如针对 felcast plus）。"},
    {VXEC_PREMIUM_EXPIRED,
        "要创建新的 vexano 消息，您需要在您的门户网站中申请高级会员资格。作为标准会员，"
        "您始终可以免费打开和阅读 vexano 消息。"},
    {VXEC_WRONG_UNLOCK_CODE, "输入解锁码时必须与您收到的完全一致。请注意，它区分大小写。"},
    {VXEC_NOT_DUNMARO_USER, "请联系您的 vexano 提供商以解锁此功能。"},
    {VXEC_NOT_FELCAST_USER, "请联系您的 vexano 提供商以解锁此功能。"},
    {VXEC_DOMAIN_BLACKLISTED,
        "您可以在您的 vexano 提供商门户网站中定义域名阻止列表，以防止向这些域名进行 felcast 投递。"
        "受影响的事务发往其中一个指定域名。请更改收件人地址以符合这些规则。"},
    {VXEC_NOT_KORAVEL_USER,
        "请登录您的 vexano 提供商门户网站并订购 koravel 功能。如果找不到此选项，请联系您的 vexano "
        "提供商支持团队。"},
    {VXEC_SSL_HANDSHAKE_ERROR,
        "请将此错误连同此文本报告给您的网络管理员。在大多数情况下，"
        "限制性很强的代理服务器是导致此问题的原因。请确保此 PC 能够访问所有相关的互联网目标。这也包括 "
        "SSL 证书的证书吊销列表（CRL）！更多信息: "
        VX_MAKER_WEB_URL "/checkWhitelist.php"},
    {VXEC_PLS_ERROR,
        "请使用接下来出现的配置对话框。您需要在其中输入 vexano 用户名，而不是电子邮件地址。"},
    {VXEC_NO_INTERNET,
        "请检查您的防火墙、代理和互联网连接设置。\n\n如果您使用需要身份验证的代理，请在您的 vexano "
        "软件配置中输入所需的值。"},
    {VXEC_PROTOCOL_ERROR,
        "在许多情况下，此错误是由于缺少代理服务器信息造成的。请检查您是否需要代理服务器才能访问互联网。"
        "如果需要，请在相应的 vexano 对话框中输入此信息。\n请确保您使用的是最新版本的程序，"
        "并且您的互联网连接正常。"},
    {VXEC_HEADER_NOT_FOUND, "给定的文件似乎不是 vexano 文件。"},
    {VXEC_NO_DUNMARO_DIGEST, "这似乎不是 dunmaro 文件。"},
    {VXEC_INVALID_PARAMETER, "可能是输入的某个值无效，或其他数据有误（例如提醒设置等）。"},
    {VXEC_ALREADY_DUNMARO, "如果某个文档已经是已注册的 dunmaro 文档，则不能再将其设为 dunmaro 文档。"},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD, "请将您的 vexano 软件更新到最新版本。"},
    {VXEC_GENERAL, "<details>"},
    {VXEC_BOX_CORRUPTED,
        "这很可能是在过去某个时候发生的。此文件箱将不再接受任何文件更改。"
        "请改为创建一个新的文件箱来代替它。"},
    {VXEC_ERROR_NOT_DEFINED,
        "很遗憾，没有关于此错误原因的更详细信息。请检查您是否已输入所有信息。如果错误仍然出现，"
        "请联系您的 vexano 提供商的支持团队。"},
};

}  // namespace

// Hands out both tables without copying their texts: the arrays have static storage, so the
// pointers that the hash maps keep stay valid for the whole process. chinese() calls this while
// initialising its static, hence once, at the first "cn" lookup. The order in the braces matters:
// both tables have the same row type, so swapping them would still compile, yet errorMsg would
// then return descriptions. The locale word is "cn"; forLocale answers "zh" in English unless
// textLocaleOf has mapped it first.
LanguageLists chineseLists() { return {kMessages, kDescriptions}; }

}  // namespace vxerrors
