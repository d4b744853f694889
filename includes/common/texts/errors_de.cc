/*
 * German texts of the result codes, translated code for code from
 * errors_en.cc with the same placeholders. The reader is addressed formally
 * ("Sie"); product words such as vexano, koravel, dunmaro, felcast and
 * orvinel stay as they are, joined to German nouns with a hyphen
 * ("vexano-Anbieter"). Terms: provider "Anbieter", identity file
 * "Identitätsdatei", clearing service "Clearing-Dienst", unlock code
 * "Freischaltcode"; a koravel is neuter ("das koravel", plural "koraveles").
 */

#include "errors_tables.h"

namespace vxerrors {
namespace {

// German short messages, held in an unnamed namespace so that the same table name in the other
// language files does not clash at link time. Adjacent literals are joined with nothing between
// them, so a text split over lines needs its blank inside the quotes: "in 10 Minuten " and
// "erneut." give "in 10 Minuten erneut.". Placeholders are matched by exact name, and not each one
// is the obvious word: VXEC_INVALID_BOX_NAME takes its name from "file", not "boxname". A member
// that is not a string deletes its token, so {"file":5} turns VXEC_FILE_NOT_FOUND into "Datei
// nicht gefunden: ".
constexpr CodeText kMessages[] = {
    {VXEC_OK, "Erfolg."},
    {VXEC_INVALID_SESSION, "Ungültige Session. Bitte prüfen Sie ihre Internet-Verbindung."},
    {VXEC_MISSING_PARAMETERS, "Fehlende Parameter."},
    {VXEC_WRONG_PROTOCOL,
        "Falsches Protokoll. Verwenden Sie in Ihrer Konfiguration eine https://-Verbindung für vexano "
        "(SSL)."},
    {VXEC_OUTDATED_CLIENT, "Veraltete vexano-Software!"},
    {VXEC_NOPLS_SUPPORT, "Ihr vexano-Anbieter unterstützt den vexano-Anbietersuchdienst nicht."},
    {VXEC_USER_LOCKED,
        "Das Konto wurde wegen möglichen Missbrauchs gesperrt. Bitte versuchen Sie es in 10 Minuten "
        "erneut."},
    {VXEC_MISSING_2FA_AUTH, "Bitte schalten Sie dieses Gerät jetzt frei."},
    {VXEC_INVALID_CREDENTIALS, "Ungültiger Anmeldename oder ungültiges Passwort."},
    {VXEC_INVALID_IDFILE, "Ungültige Identitätsdatei."},
    {VXEC_TOO_MANY_RECIPS, "Pro Vorgang sind maximal 500 Empfänger erlaubt."},
    {VXEC_AT_MONTH_LIMIT, "Das monatliche Transaktionslimit wurde erreicht."},
    {VXEC_AT_PRIVATE_LIMIT,
        "Das monatliche Transaktionslimit für kostenlose Transaktionen wurde erreicht."},
    {VXEC_INVALID_SESSION_FILE, "Ungültige Session-Datei."},
    {VXEC_INVALID_COMM_ADDRESS, "Ungültige E-Mail-Adresse für Kommunikation und Benachrichtigungen."},
    {VXEC_OLD_PASSWORD, "Ungültige Anmeldung mit altem Passwort."},
    {VXEC_NOT_REGISTERED, "Der angegebene Benutzer ist noch kein vexano-Benutzer."},
    {VXEC_TID_NOT_FOUND, "Leider kann diese Transaktion nicht geöffnet werden."},
    {VXEC_RECIP_NEEDS_AUTH,
        "Leider kann diese Transaktion nicht geöffnet werden. Der Absender dieser Transaktion hat "
        "festgelegt, dass der Empfänger authentifiziert sein muss."},
    {VXEC_SENDER_NEEDS_AUTH,
        "Die Nachricht wird nicht geöffnet, da Sie festgelegt haben, dass die Authentifizierungsstufe "
        "des Absenders nicht ausreicht."},
    {VXEC_INVALID_SENDER_IDENTITY,
        "Der Clearing-Dienst wird diesen Nachrichtenschlüssel wegen ungültiger Absenderangaben nicht "
        "ausliefern."},
    {VXEC_ROAMING_DENIED,
        "Der Clearing-Dienst kann den Schlüssel nicht ausliefern, da der Absender (oder sein "
        "vexano-Anbieter) die Auslieferung über Clearing-Roaming untersagt hat."},
    {VXEC_DUBIOUS_RECIPIENT,
        "Leider kann diese Transaktion nicht geöffnet werden, da Sie nicht der vorgesehene Empfänger "
        "sind."},
    {VXEC_UPLOAD_NOT_ALLOWED, "Sie sind nicht zum Hochladen berechtigt."},
    {VXEC_IDFILE_NEEDS_AUTH,
        "Die Identitätsdatei kann nicht ausgeliefert werden. Bitte beachten Sie, dass Sie "
        "authentifiziert sein müssen."},
    {VXEC_PREMIUM_EXPIRED, "Ihre orvinel professional-Mitgliedschaft ist abgelaufen."},
    {VXEC_WRONG_UNLOCK_CODE, "Ihr Freischaltcode ist für diese Identitätsdatei nicht gültig!"},
    {VXEC_NOT_DUNMARO_USER, "Sie sind nicht berechtigt, dunmaro-Transaktionen zu versenden."},
    {VXEC_NOT_FELCAST_USER, "Sie sind nicht berechtigt, felcast-Transaktionen zu versenden."},
    {VXEC_DOMAIN_BLACKLISTED,
        "Eine der E-Mail-Adressen der Empfänger wird durch Ihre felcast-Ausschlussfilterliste "
        "blockiert.\nBetroffene Adresse oder betroffenes Dokument: <email>"},
    {VXEC_NOT_KORAVEL_USER, "Sie sind nicht berechtigt, eigene koraveles anzulegen."},
    {VXEC_KORAVEL_FULL, "Dieser koravel-Besitzer überschreitet sein Größenlimit."},
    {VXEC_BOX_NOT_FOUND, "Das koravel wurde nicht gefunden."},
    {VXEC_LIMIT_REACHED_OR_EXCEEDED, "Maximum erreicht oder überschritten."},
    {VXEC_SSL_HANDSHAKE_ERROR,
        "Beim sicheren Zugriff auf das Internet ist ein Problem aufgetreten (SSL/TLS-Handshake "
        "fehlgeschlagen)."},
    {VXEC_KORAVEL_OFFLINE,
        "Ihr vexano-Anbieter hat koravel derzeit im Wartungsmodus. Bitte versuchen Sie es später "
        "erneut."},
    {VXEC_PWRESET_COUNT_EXEEDED,
        "Ihr Passwort kann nicht öfter als 10 Mal pro Stunde zurückgesetzt werden. Bitte warten Sie "
        "mindestens 1 Stunde, bevor Sie es erneut versuchen."},
    {VXEC_PLS_ERROR,
        "Der vexano-Anbietersuchdienst (PLS) konnte Ihre Zuordnung zu einem vexano-Anbieter nicht "
        "ermitteln."},
    {VXEC_PROVIDER_MAINTENANCE_MODE,
        "Ihr vexano-Anbieter befindet sich derzeit im Wartungsmodus. Bitte versuchen Sie es später "
        "erneut."},
    {VXEC_CLEARING_MAINTENANCE_MODE,
        "Der vexano-Clearing-Dienst befindet sich derzeit im Wartungsmodus. Bitte versuchen Sie es "
        "später erneut."},
    {VXEC_NO_INTERNET, "Problem mit der Internet-Verbindung."},
    {VXEC_PROTOCOL_ERROR, "Interner Protokollfehler."},
    {VXEC_FILE_NOT_FOUND, "Datei nicht gefunden: <file>"},
    {VXEC_DECRYPT_FIRST, "Keine entschlüsselte vexano-Datei verfügbar."},
    {VXEC_HEADER_NOT_FOUND, "Header-Informationen nicht gefunden."},
    {VXEC_FILEID_NOT_ALLOWED, "FileID nicht erlaubt."},
    {VXEC_PARAMETER_NOT_SET,
        "Fehlender Parameter. Bitte stellen Sie sicher, dass Sie die neueste Programmversion verwenden."},
    {VXEC_CANT_LOAD_IDFILE, "Die Identitätsdatei kann nicht geöffnet werden."},
    {VXEC_NOT_CONNECTED, "Für diese Funktion müssen Sie mit einem vexano-Anbieter verbunden sein."},
    {VXEC_COMPOSE_FIRST, "Bitte erstellen Sie zuerst eine vexano-Datei."},
    {VXEC_OUT_OF_MEMORY,
        "Das Programm hat keinen freien Arbeitsspeicher mehr. Bitte versenden Sie nach Möglichkeit "
        "kleinere Anhänge."},
    {VXEC_CANT_OPEN_FILE,
        "Eine Datei kann nicht geöffnet werden. Bitte prüfen Sie Ihre Pfade und Benutzerrechte."},
    {VXEC_CANT_WRITE,
        "Leider kann das Programm nicht auf das Benutzerverzeichnis zugreifen. Bitte prüfen Sie Ihre "
        "Rechte."},
    {VXEC_WRONG_PARAMETER_LENGTH,
        "Falsche Parameterlänge. Bitte stellen Sie sicher, dass Sie die neueste Programmversion "
        "verwenden."},
    {VXEC_INVALID_EMAIL, "Eine oder mehrere E-Mail-Adressen sind ungültig."},
    {VXEC_FAILED_TO_COPY, "Fehler beim Kopieren in den Zielpfad. Bitte prüfen Sie Ihre Rechte."},
    {VXEC_NO_DUNMARO_DIGEST, "Dieses Dokument enthält keine gültigen dunmaro-Informationen."},
    {VXEC_LIB_ERROR,
        "Fehlende vexano-Systemabhängigkeiten (benötigte .dll / .so prüfen). Bitte installieren Sie "
        "die Software neu."},
    {VXEC_IDFILE_REQUIRED,
        "Sie müssen mit einem ausreichend authentifizierten Konto verbunden sein (mit Ihrer "
        "persönlichen Identitätsdatei)."},
    {VXEC_INVALID_PARAMETER, "Ungültiger Parameter."},
    {VXEC_ALREADY_DUNMARO, "Die angegebene Datei ist bereits eine dunmaro-Datei."},
    {VXEC_NO_MULTIPLE_RECIPIENTS, "Pro Nachricht ist nur ein Empfänger erlaubt."},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD,
        "Diese Nachricht verwendet einen Komprimierungs- oder Verschlüsselungsalgorithmus, den Ihr "
        "vexano-Client nicht unterstützt."},
    {VXEC_INVALID_PROVIDER_SIG, "Die Signatur des vexano-Anbieters fehlt oder ist ungültig."},
    {VXEC_INVALID_HMAC, "Die Antwortsignatur des vexano-Anbieters ist ungültig."},
    {VXEC_CANT_COPY_EXTERNAL,
        "Die Datei '<file>' kann nicht geöffnet oder angezeigt werden. Der Zugriff auf externen "
        "Speicher wurde verweigert."},
    {VXEC_PDF_NOT_PARSABLE, "Das PDF-Dokument '<file>' konnte nicht verarbeitet werden."},
    {VXEC_CANT_WRITE_FILE,
        "Leider kann das Programm nicht in den Pfad '<path>' schreiben. Bitte prüfen Sie Ihre "
        "Berechtigungen."},
    {VXEC_OVERFLOW, "Überlauf."},
    {VXEC_FEATURE_NOT_SUPPORTED,
        "Ihr vexano-Anbieter unterstützt diese Funktion nicht. Bitte wenden Sie sich an den Support "
        "Ihres vexano-Anbieters, um zu erfahren, ob diese Funktion künftig unterstützt wird."},
    {VXEC_USER_ABORT, "Vom Benutzer abgebrochen."},
    {VXEC_GENERAL,
        "Leider ist ein interner Serverfehler aufgetreten. Bitte wenden Sie sich an den zuständigen "
        "Programm-Support."},
    {VXEC_INVALID_CERT, "Ungültiges oder nicht lesbares Zertifikat."},
    {VXEC_CERT_EMAIL_MISMATCH,
        "Die E-Mail-Adresse Ihres Zertifikats stimmt nicht mit Ihren vexano-Benutzerdaten überein."},
    {VXEC_CERT_NAME_MISMATCH,
        "Die Namensangaben Ihres Zertifikats stimmen nicht mit den Daten in Ihrem vexano-Konto überein."},
    {VXEC_MOBILE_NUMBER_MISSING,
        "Um Sie zu authentifizieren, muss Ihre Mobilfunknummer in Ihren vexano-Kontodaten eingetragen "
        "sein."},
    {VXEC_UNLOCK_CODE_SMS_FAILED, "Wir konnten Ihnen Ihren Freischaltcode nicht per SMS senden."},
    {VXEC_AUTH_NOT_SUPPORTED, "Ihr vexano-Anbieter unterstützt diese Authentifizierungsmethode nicht."},
    {VXEC_INSUFFICIENT_PERMS,
        "Sie haben nicht genügend Berechtigungen, um diesen Vorgang abzuschließen."},
    {VXEC_BOX_EXISTS, "Sie sind bereits unter dem Namen '<boxname>' Mitglied dieses koravels."},
    {VXEC_BOX_FOLDER_EXISTS,
        "Sie haben bereits eine Datei oder einen Ordner namens '<name>'. Bitte wählen Sie einen "
        "anderen koravel-Namen oder benennen Sie die vorhandene Datei um."},
    {VXEC_IS_BOX_OWNER,
        "Dieser Benutzer ist der Besitzer dieses koravels und kann nicht eingeladen werden."},
    {VXEC_INVALID_PATH_NAME,
        "Der Dateiname '<name>' ist ungültig. Er wird daher ignoriert. Vermeiden Sie Sonderzeichen "
        "(/?\\<>:*|\") sowie 'lptN', 'comN', 'con', 'nul' oder 'prn'."},
    {VXEC_BOX_IN_LIST, "Sie haben bereits eine Einladung zu diesem koravel angenommen."},
    {VXEC_BOX_NAME_TAKEN,
        "Sie haben bereits ein koravel namens '<boxname>'. Bitte wählen Sie einen anderen "
        "koravel-Namen."},
    {VXEC_DB_ERROR, "Es ist ein Datenbankfehler aufgetreten. Er lautet:\n<error>"},
    {VXEC_CANNOT_OPEN_DB, "Die Datenbank '<db>' kann nicht geöffnet werden"},
    {VXEC_SMTP_ERROR, "Die Nachricht konnte nicht gesendet werden. Fehlermeldung:\n\n<error>."},
    {VXEC_HARDWARE_CHANGED,
        "Die Konfiguration ist aufgrund von Hardware-Änderungen oder eines Updates ungültig."},
    {VXEC_ONLINE, "Online."},
    {VXEC_OFFLINE, "Offline."},
    {VXEC_FILE_CONFLICT,
        "Ihre Änderungen an der Datei '<file>' haben die Änderungen von '<author>' vom <date> "
        "überschrieben."},
    {VXEC_WROTE_READ_ONLY_BOX,
        "Sie haben keine Schreibrechte für dieses koravel, haben aber gerade eine Datei namens "
        "'<name>' hinzugefügt oder geändert. Diese Änderungen werden nicht hochgeladen! Sie werden "
        "außerdem überschrieben, wenn Aktualisierungen einer Datei dieses Namens heruntergeladen "
        "werden. Bitte speichern Sie diese Datei oder diese Änderungen an einem anderen Ort außerhalb "
        "dieses koravels."},
    {VXEC_CCA_UNKNOWN,
        "Die Datenbank zeigt nicht an, ob eine andere KORAVEL-Instanz läuft. Prüfen Sie die laufenden "
        "Prozesse."},
    {VXEC_CCA_SHUTDOWN, "Auf dieser Datenbank läuft bereits eine koravel-Instanz."},
    {VXEC_FILE_CORRUPT,
        "Die neueste Version der Datei '<file>' scheint beschädigt zu sein. Sie wurde auf 'Local off' "
        "gesetzt, um weitere Download-Versuche zu verhindern. Bitten Sie gegebenenfalls den Autor, die "
        "Datei zu aktualisieren, damit Sie eine neue Version erhalten."},
    {VXEC_INVALID_BOX_CREDENTIALS,
        "Das koravel '<boxname>' wurde entfernt, weil die Zugangsdaten des Benutzers ungültig waren. "
        "Dies geschieht, wenn ein Benutzer entfernt wird."},
    {VXEC_PROVIDER_OUTDATED,
        "Der vexano-Anbieter, der das koravel '<boxname>' bereitstellt, hat die Version "
        "'<providerVersion>'. Leider ist dieser koravel-Client nur mit der Anbieter-Version "
        "'<minProviderVersion>' oder höher kompatibel. Wenden Sie sich gegebenenfalls wegen einer "
        "Aktualisierung der Installation an den Administrator unter '<providerUrl>'."},
    {VXEC_INVITE_FAILED, "Einladung an <email> fehlgeschlagen."},
    {VXEC_BOX_FOLDER_GONE,
        "Der Ordner des koravels '<boxname>' wurde entfernt. Daher wird die Synchronisierung dieses "
        "koravels beendet."},
    {VXEC_NO_PORT_465, "Verwenden Sie nicht Port 465, da libcurl hängen bleiben kann."},
    {VXEC_FILE_EXISTS, "Die Datei '<file>' existiert bereits und kann nicht überschrieben werden."},
    {VXEC_INVALID_STATE, "Der aktuelle Zustand der Instanz ist für diesen Aufruf ungültig."},
    {VXEC_INVALID_UID, "Die angegebene uid ist ungültig."},
    {VXEC_PATH_IS_FOLDER, "Der angegebene Pfad ist ein Ordner."},
    {VXEC_INVALID_BOX_NAME,
        "Der koravel-Name '<file>' ist ungültig. Bitte wählen Sie einen anderen Namen. Vermeiden Sie "
        "Sonderzeichen (/?\\<>:*|\") sowie 'lptN', 'comN', 'con', 'nul' oder 'prn'."},
    {VXEC_INVALID_ROLE, "Die angegebene Rollen-ID ist ungültig."},
    {VXEC_BOX_NOT_POSTED, "Die Box wurde nicht übermittelt und kann nicht abbestellt werden."},
    {VXEC_BOX_LIMIT_EXCEEDED,
        "Ohne aktives koravel-Konto können Sie jeweils höchstens ein koravel nutzen. Um diese "
        "Einladung anzunehmen, müssten Sie das vorhandene koravel aus Ihrer koraveles-Liste entfernen "
        "(koravel bearbeiten -> Mitgliedschaft beenden)."},
    {VXEC_INVALID_INVITATION, "Diese koravel-Einladung ist ungültig."},
    {VXEC_BOX_CORRUPTED, "Das koravel '<boxname>' wurde beschädigt."},
    {VXEC_FOLDER_GONE, "Der Ordner '<file>' wurde entfernt."},
    {VXEC_FOLDER_NOT_EMPTY, "Der Ordner '<file>' ist nicht leer."},
    {VXEC_INVITE_NOT_SENT,
        "<email> ist jetzt Mitglied dieses koravels, aber die Einladung konnte nicht gesendet werden. Das "
        "Mitglied ist als noch nicht angenommen aufgeführt und kann erneut eingeladen werden."},
    {VXEC_INVITE_WAITING,
        "Die Einladung an <email> wartet auf den Versand und wird von selbst gesendet, sobald es möglich ist. "
        "Sie werden benachrichtigt, sobald sie gesendet wurde; <email> muss nicht erneut eingeladen werden."},
    {VXEC_INVITE_SENT, "Die Einladung an <email> wurde gesendet."},
    {VXEC_ERROR_NOT_DEFINED, "Fehlercode nicht definiert."},
};

// Longer German texts, looked up separately from the messages: a code may have a message and no
// row here, as VXEC_FILE_NOT_FOUND does, and errorDesc then gives NULL instead of an English text.
// Keep the set of codes equal to the Chinese table, since errors.h promises the same codes and
// placeholders in each language. Tokens can be filled in part: with {"provider":"P1"} alone, the
// VXEC_TID_NOT_FOUND text ends in "(P1) registrieren." while "<emails>" stays on its own line. The
// "\n" escapes are part of the text and form its paragraphs and the list of reasons.
constexpr CodeText kDescriptions[] = {
    {VXEC_MISSING_PARAMETERS,
        "Meist ist dieser Fehler die Folge einer veralteten Programmversion oder einer schlechten "
        "Internet-Verbindung.\n\nBitte versuchen Sie es zunächst erneut. Wenn auch eine Aktualisierung "
        "der Software nicht hilft, wenden Sie sich bitte an das Support-Team Ihres vexano-Anbieters."},
    {VXEC_OUTDATED_CLIENT,
        "Bitte aktualisieren Sie Ihre Installation mit der neuesten Version Ihres vexano-Anbieters. "
        "Leider funktioniert diese Version nicht mehr."},
    {VXEC_NOPLS_SUPPORT,
        "Bitte wählen Sie Ihren vexano-Anbieter und geben Sie statt der bisher angegebenen "
        "E-Mail-Adresse Ihren vexano-Benutzernamen an, um sich auf die bisherige Weise anzumelden. In "
        "vielen Fällen ist der Benutzername mit der E-Mail-Adresse identisch."},
    {VXEC_MISSING_2FA_AUTH,
        "An Ihr Mobilgerät wurde eine Textnachricht gesendet. Öffnen Sie den darin enthaltenen Link, "
        "um dieses Gerät freizuschalten."},
    {VXEC_INVALID_CREDENTIALS,
        "Bitte prüfen Sie den eingegebenen Benutzernamen und das Passwort. Bitte beachten Sie beim "
        "Passwort die Groß- und Kleinschreibung."},
    {VXEC_INVALID_IDFILE,
        "Dieser Fehler entsteht in der Regel durch eine Änderung der Computer-Hardware. Um das Problem "
        "zu beheben, löschen Sie die aktuelle Identitätsdatei und/oder fordern Sie Ihre "
        "Identitätsdatei erneut an (Konfigurationsdialog)."},
    {VXEC_AT_MONTH_LIMIT,
        "Bitte wenden Sie sich an Ihren vexano-Anbieter, um dieses Limit zu erhöhen."},
    {VXEC_AT_PRIVATE_LIMIT,
        "Um weitere vexano-Nachrichten zu senden, müssen Sie auf ein orvinel professional-Konto "
        "umsteigen. Diese Option finden Sie in Ihrem Webportal."},
    {VXEC_INVALID_COMM_ADDRESS,
        "Die E-Mail-Adresse, die als Absender- und Antwortadresse sowie für Benachrichtigungen des "
        "Anbieters angegeben ist, muss eine der Adressen sein, die Sie in Ihrem vexano-Konto "
        "registriert haben. Bitte prüfen Sie die gewählte Absenderadresse oder die Einstellungen des "
        "vexano-Clients."},
    {VXEC_OLD_PASSWORD,
        "Sie haben versucht, sich mit Ihrem alten Passwort anzumelden. Es wurde jedoch inzwischen "
        "geändert. Bitte konfigurieren Sie diese Software mit dem neuen Passwort."},
    {VXEC_NOT_REGISTERED,
        "Die angegebene E-Mail-Adresse gehört noch keinem vexano-Benutzer. Möchten Sie diese Person "
        "zunächst zu vexano einladen?"},
    {VXEC_TID_NOT_FOUND,
        "Mögliche Gründe:\n\n- Sie sind nicht der vorgesehene Empfänger\n- Ihre E-Mail-Adresse ist "
        "nicht für vexano eingerichtet\n\nUm diese Nachricht zu öffnen, muss eine der folgenden "
        "E-Mail-Adressen Ihnen gehören:\n<emails>\n\nSie müssen diese E-Mail-Adresse bei Ihrem "
        "vexano-Anbieter (<provider>) registrieren."},
    {VXEC_RECIP_NEEDS_AUTH,
        "Ihre Authentifizierungsstufe reicht nicht aus. Bitte besuchen Sie Ihr Portal und starten Sie "
        "die Authentifizierung. Wenn Sie diese Option nicht finden, wenden Sie sich bitte an den "
        "Support Ihres vexano-Anbieters."},
    {VXEC_SENDER_NEEDS_AUTH, "Sie können diese Option in Ihrem Webmenü ändern."},
    {VXEC_INVALID_SENDER_IDENTITY,
        "Bitte benachrichtigen Sie den Absender und bitten Sie ihn, die Nachricht erneut zu senden."},
    {VXEC_ROAMING_DENIED,
        "Bitte benachrichtigen Sie den Absender und bitten Sie ihn, die Nachricht auf eine Weise "
        "zuzustellen, deren Öffnen Sie erlaubt haben."},
    {VXEC_DUBIOUS_RECIPIENT,
        "Mögliche Gründe:\n\n- Sie sind nicht der vorgesehene Empfänger\n- Ihre E-Mail-Adresse ist "
        "nicht für vexano eingerichtet\n\nUm diese Nachricht zu öffnen, muss eine der folgenden "
        "E-Mail-Adressen Ihnen gehören:\n<emails>\n\nSie müssen diese E-Mail-Adresse bei Ihrem "
        "vexano-Anbieter (<provider>) registrieren."},
    {VXEC_UPLOAD_NOT_ALLOWED,
        "Die Berechtigung zum Hochladen der VXN-Datei muss vom vexano-Anbieter freigeschaltet werden "
        "(z. B. für felcast plus)."},
    {VXEC_PREMIUM_EXPIRED,
        "Um neue vexano-Nachrichten erstellen zu können, müssen Sie in Ihrem Portal die "
        "Premium-Mitgliedschaft beantragen. Als Standard-Mitglied können Sie vexano-Nachrichten "
        "jederzeit kostenlos öffnen und lesen."},
    {VXEC_WRONG_UNLOCK_CODE,
        "Der Freischaltcode muss genau so eingegeben werden, wie Sie ihn erhalten haben. Bitte "
        "beachten Sie die Groß- und Kleinschreibung."},
    {VXEC_NOT_DUNMARO_USER,
        "Bitte wenden Sie sich an Ihren vexano-Anbieter, um diese Funktion freizuschalten."},
    {VXEC_NOT_FELCAST_USER,
        "Bitte wenden Sie sich an Ihren vexano-Anbieter, um diese Funktion freizuschalten."},
    {VXEC_DOMAIN_BLACKLISTED,
        "Im Portal Ihres vexano-Anbieters können Sie eine Sperrliste von Domains festlegen, um "
        "felcast-Zustellungen an diese zu verhindern. Die betroffene Transaktion ist an eine der "
        "angegebenen Domains adressiert. Bitte ändern Sie die Empfängeradresse so, dass sie diesen "
        "Regeln entspricht."},
    {VXEC_NOT_KORAVEL_USER,
        "Bitte melden Sie sich im Webportal Ihres vexano-Anbieters an und bestellen Sie die "
        "koravel-Funktion. Wenn Sie diese Option nicht finden, wenden Sie sich bitte an den Support "
        "Ihres vexano-Anbieters."},
    {VXEC_SSL_HANDSHAKE_ERROR,
        "Bitte melden Sie diesen Fehler mit diesem Text Ihrem Netzwerkadministrator. In den meisten "
        "Fällen ist ein sehr restriktiver Proxyserver die Ursache dieses Problems. Bitte stellen Sie "
        "sicher, dass dieser PC auf alle relevanten Ziele im Internet zugreifen kann. Dazu gehören "
        "auch die Zertifikatssperrlisten (CRL) von SSL-Zertifikaten! Weitere Informationen: "
        VX_MAKER_WEB_URL "/checkWhitelist.php"},
    {VXEC_PLS_ERROR,
        "Bitte verwenden Sie den folgenden Dialog zur Konfiguration. Dort müssen Sie statt der "
        "E-Mail-Adresse den vexano-Benutzernamen eingeben."},
    {VXEC_NO_INTERNET,
        "Bitte prüfen Sie Ihre Firewall-, Proxy- und Internet-Verbindungseinstellungen.\n\nWenn Sie "
        "einen Proxy mit Authentifizierung verwenden, geben Sie bitte die benötigten Werte in der "
        "Konfiguration Ihrer vexano-Software ein."},
    {VXEC_PROTOCOL_ERROR,
        "In vielen Fällen wird dieser Fehler durch fehlende Angaben zum Proxyserver verursacht. Bitte "
        "prüfen Sie, ob Sie für den Internetzugang einen Proxyserver benötigen. Falls ja, geben Sie "
        "diese Angaben bitte in den entsprechenden vexano-Dialogen ein.\nBitte stellen Sie sicher, "
        "dass Sie die neueste Programmversion verwenden und Ihre Internet-Verbindung funktioniert."},
    {VXEC_HEADER_NOT_FOUND, "Die angegebene Datei scheint keine vexano-Datei zu sein."},
    {VXEC_NO_DUNMARO_DIGEST, "Es scheint sich nicht um eine dunmaro-Datei zu handeln."},
    {VXEC_INVALID_PARAMETER,
        "Möglicherweise ist ein eingegebener Wert ungültig oder andere Daten sind fehlerhaft (etwa "
        "Erinnerungseinstellungen o. Ä.)."},
    {VXEC_ALREADY_DUNMARO,
        "Sie können ein Dokument nicht zu einem dunmaro-Dokument machen, wenn es bereits ein "
        "registriertes dunmaro-Dokument ist."},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD,
        "Bitte aktualisieren Sie Ihre vexano-Software auf die neueste Version."},
    {VXEC_GENERAL, "<details>"},
    {VXEC_BOX_CORRUPTED,
        "Dies ist höchstwahrscheinlich schon vor einiger Zeit geschehen. In dieser Box werden keine "
        "Dateiänderungen mehr angenommen. Bitte legen Sie stattdessen an ihrer Stelle eine neue Box an."},
    {VXEC_ERROR_NOT_DEFINED,
        "Leider gibt es keine genaueren Informationen zur Ursache dieses Fehlers. Bitte prüfen Sie, ob "
        "Sie alle Angaben gemacht haben. Wenn der Fehler weiterhin auftritt, wenden Sie sich bitte an "
        "den Support Ihres vexano-Anbieters."},
};

}  // namespace

// The sole way out of this file for the two tables, which are invisible to other files. german()
// calls it once, on the first request for German, whether through errorMsg or errorDesc with "de"
// or through the _de functions, and builds both maps in that one step. Messages come first and
// descriptions second, the order LanguageMaps relies on through the field names. The match on "de"
// is exact, so "DE" or "de_DE" passed to forLocale never reaches this list and is answered in
// English.
LanguageLists germanLists() { return {kMessages, kDescriptions}; }

}  // namespace vxerrors
