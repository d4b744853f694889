/*
 * French texts of the result codes, translated code for code from
 * errors_en.cc with the same placeholders. The reader is addressed formally
 * ("vous"); product words such as vexano, koravel, dunmaro, felcast and
 * orvinel stay as they are ("le koravel", plural "koraveles"). Terms:
 * provider "fournisseur", identity file "fichier d'identité", clearing
 * service "service de clearing", unlock code "code de déverrouillage". As in
 * the program's other French texts, no blank precedes ":", "!" or "?".
 */

#include "errors_tables.h"

namespace vxerrors {
namespace {

// Supplies the French wording for result codes as two constant tables, one with the short message
// for a code and one with a longer explanation or advice for some of those codes. Both tables pair
// a code with a text, so a row is tied to its meaning by the code it carries and not by its
// position. The texts are templates: markers in angle brackets stand for details known only at run
// time, and nothing here fills them in. The tables are private to this translation unit, and
// frenchLists() at the end hands them out together, messages first.
constexpr CodeText kMessages[] = {
    {VXEC_OK, "Succès."},
    {VXEC_INVALID_SESSION, "Session invalide. Veuillez vérifier votre connexion Internet."},
    {VXEC_MISSING_PARAMETERS, "Paramètres manquants."},
    {VXEC_WRONG_PROTOCOL,
        "Protocole incorrect. Utilisez une connexion https:// pour vexano (SSL) dans votre "
        "configuration."},
    {VXEC_OUTDATED_CLIENT, "Logiciel vexano obsolète!"},
    {VXEC_NOPLS_SUPPORT,
        "Votre fournisseur vexano ne prend pas en charge le service de recherche de fournisseur vexano."},
    {VXEC_USER_LOCKED,
        "Le compte a été verrouillé en raison d'une possible utilisation abusive. Veuillez réessayer "
        "dans 10 minutes."},
    {VXEC_MISSING_2FA_AUTH, "Veuillez déverrouiller cet appareil maintenant."},
    {VXEC_INVALID_CREDENTIALS, "Identifiant ou mot de passe invalide."},
    {VXEC_INVALID_IDFILE, "Fichier d'identité invalide."},
    {VXEC_TOO_MANY_RECIPS, "500 destinataires maximum autorisés par opération."},
    {VXEC_AT_MONTH_LIMIT, "La limite mensuelle de transactions a été atteinte."},
    {VXEC_AT_PRIVATE_LIMIT, "La limite mensuelle de transactions gratuites a été atteinte."},
    {VXEC_INVALID_SESSION_FILE, "Fichier de session invalide."},
    {VXEC_INVALID_COMM_ADDRESS, "Adresse e-mail invalide pour la communication et les notifications."},
    {VXEC_OLD_PASSWORD, "Connexion invalide avec l'ancien mot de passe."},
    {VXEC_NOT_REGISTERED, "L'utilisateur indiqué n'est pas encore un utilisateur vexano."},
    {VXEC_TID_NOT_FOUND, "Désolé, mais cette transaction ne peut pas être ouverte."},
    {VXEC_RECIP_NEEDS_AUTH,
        "Désolé, mais cette transaction ne peut pas être ouverte. L'expéditeur de cette transaction a "
        "indiqué que le destinataire doit être authentifié."},
    {VXEC_SENDER_NEEDS_AUTH,
        "Le message n'est pas ouvert, car vous avez décidé que le niveau d'authentification de "
        "l'expéditeur est insuffisant."},
    {VXEC_INVALID_SENDER_IDENTITY,
        "Le service de clearing ne délivrera pas cette clé de message en raison d'informations "
        "d'expéditeur invalides."},
    {VXEC_ROAMING_DENIED,
        "Le service de clearing ne peut pas délivrer la clé, car l'expéditeur (ou son fournisseur "
        "vexano) a interdit la délivrance par roaming de clearing."},
    {VXEC_DUBIOUS_RECIPIENT,
        "Désolé, mais cette transaction ne peut pas être ouverte, car vous n'êtes pas le destinataire "
        "prévu."},
    {VXEC_UPLOAD_NOT_ALLOWED, "Vous n'êtes pas autorisé à téléverser des fichiers."},
    {VXEC_IDFILE_NEEDS_AUTH,
        "Le fichier d'identité ne peut pas être délivré. Veuillez noter que vous devez être "
        "authentifié."},
    {VXEC_PREMIUM_EXPIRED, "Votre abonnement orvinel professional a expiré."},
    {VXEC_WRONG_UNLOCK_CODE,
        "Votre code de déverrouillage n'est pas valide pour ce fichier d'identité!"},
    {VXEC_NOT_DUNMARO_USER, "Vous n'êtes pas autorisé à envoyer des transactions dunmaro."},
    {VXEC_NOT_FELCAST_USER, "Vous n'êtes pas autorisé à envoyer des transactions felcast."},
    {VXEC_DOMAIN_BLACKLISTED,
        "L'une des adresses e-mail des destinataires est bloquée par votre liste de filtres "
        "d'exclusion felcast.\nAdresse ou document concerné: <email>"},
    {VXEC_NOT_KORAVEL_USER, "Vous n'êtes pas autorisé à créer vos propres koraveles."},
    {VXEC_KORAVEL_FULL, "Ce propriétaire de koravel dépasse sa limite de taille."},
    {VXEC_BOX_NOT_FOUND, "Le koravel est introuvable."},
    {VXEC_LIMIT_REACHED_OR_EXCEEDED, "Maximum atteint ou dépassé."},
    {VXEC_SSL_HANDSHAKE_ERROR,
        "Un problème est survenu lors de l'accès sécurisé à Internet (échec de la négociation SSL/TLS)."},
    {VXEC_KORAVEL_OFFLINE,
        "Votre fournisseur vexano a actuellement mis koravel en mode maintenance. Veuillez réessayer "
        "plus tard."},
    {VXEC_PWRESET_COUNT_EXEEDED,
        "Il n'est pas possible de réinitialiser votre mot de passe plus de 10 fois par heure. Veuillez "
        "attendre au moins 1 heure avant de réessayer."},
    {VXEC_PLS_ERROR,
        "Le service de recherche de fournisseur vexano (PLS) n'a pas pu déterminer votre rattachement "
        "à un fournisseur vexano."},
    {VXEC_PROVIDER_MAINTENANCE_MODE,
        "Votre fournisseur vexano est actuellement en mode maintenance. Veuillez réessayer plus tard."},
    {VXEC_CLEARING_MAINTENANCE_MODE,
        "Le service de clearing vexano est actuellement en mode maintenance. Veuillez réessayer plus "
        "tard."},
    {VXEC_NO_INTERNET, "Problème de connexion Internet."},
    {VXEC_PROTOCOL_ERROR, "Erreur de protocole interne."},
    {VXEC_FILE_NOT_FOUND, "Fichier introuvable: <file>"},
    {VXEC_DECRYPT_FIRST, "Aucun fichier vexano déchiffré disponible."},
    {VXEC_HEADER_NOT_FOUND, "Informations d'en-tête introuvables."},
    {VXEC_FILEID_NOT_ALLOWED, "FileID non autorisé."},
    {VXEC_PARAMETER_NOT_SET,
        "Paramètre manquant. Veuillez vous assurer que vous utilisez la dernière version du programme."},
    {VXEC_CANT_LOAD_IDFILE, "Impossible d'ouvrir le fichier d'identité."},
    {VXEC_NOT_CONNECTED,
        "Vous devez être connecté à un fournisseur vexano pour utiliser cette fonction."},
    {VXEC_COMPOSE_FIRST, "Veuillez d'abord composer un fichier vexano."},
    {VXEC_OUT_OF_MEMORY,
        "Le programme manque de mémoire. Veuillez envisager d'envoyer des pièces jointes plus petites."},
    {VXEC_CANT_OPEN_FILE,
        "Un fichier ne peut pas être ouvert. Veuillez vérifier vos chemins d'accès et vos droits "
        "d'utilisateur."},
    {VXEC_CANT_WRITE,
        "Désolé, mais le programme ne peut pas accéder au répertoire personnel de l'utilisateur. "
        "Veuillez vérifier vos droits."},
    {VXEC_WRONG_PARAMETER_LENGTH,
        "Longueur de paramètre incorrecte. Veuillez vous assurer que vous utilisez la dernière version "
        "du programme."},
    {VXEC_INVALID_EMAIL, "Une ou plusieurs adresses e-mail ne sont pas valides."},
    {VXEC_FAILED_TO_COPY,
        "Erreur lors de la copie vers le chemin de destination. Veuillez vérifier vos droits."},
    {VXEC_NO_DUNMARO_DIGEST, "Ce document ne contient aucune information dunmaro valide."},
    {VXEC_LIB_ERROR,
        "Dépendances système vexano manquantes (vérifiez les .dll / .so nécessaires). Veuillez "
        "réinstaller le logiciel."},
    {VXEC_IDFILE_REQUIRED,
        "Vous devez être connecté avec un compte suffisamment authentifié (à l'aide de votre fichier "
        "d'identité personnel)."},
    {VXEC_INVALID_PARAMETER, "Paramètre invalide."},
    {VXEC_ALREADY_DUNMARO, "Le fichier indiqué est déjà un fichier dunmaro."},
    {VXEC_NO_MULTIPLE_RECIPIENTS, "Un seul destinataire autorisé par message."},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD,
        "Ce message utilise un algorithme de compression ou de chiffrement qui n'est pas pris en "
        "charge par votre client vexano."},
    {VXEC_INVALID_PROVIDER_SIG, "La signature du fournisseur vexano est manquante ou invalide."},
    {VXEC_INVALID_HMAC, "La signature de la réponse du fournisseur vexano est invalide."},
    {VXEC_CANT_COPY_EXTERNAL,
        "Le fichier '<file>' ne peut être ni ouvert ni affiché. L'accès au stockage externe a été "
        "refusé."},
    {VXEC_PDF_NOT_PARSABLE, "Le document PDF '<file>' n'a pas pu être traité."},
    {VXEC_CANT_WRITE_FILE,
        "Désolé, mais le programme ne peut pas écrire dans le chemin '<path>'. Veuillez vérifier vos "
        "autorisations."},
    {VXEC_OVERFLOW, "Dépassement de capacité."},
    {VXEC_FEATURE_NOT_SUPPORTED,
        "Votre fournisseur vexano ne prend pas en charge cette fonction. Veuillez contacter le support "
        "de votre fournisseur vexano pour savoir si cette fonction sera prise en charge à l'avenir."},
    {VXEC_USER_ABORT, "Interrompu par l'utilisateur."},
    {VXEC_GENERAL,
        "Désolé, mais une erreur interne du serveur s'est produite. Veuillez contacter le support du "
        "programme concerné."},
    {VXEC_INVALID_CERT, "Certificat invalide ou illisible."},
    {VXEC_CERT_EMAIL_MISMATCH,
        "L'adresse e-mail de votre certificat ne correspond pas à vos données d'utilisateur vexano."},
    {VXEC_CERT_NAME_MISMATCH,
        "Les informations de nom de votre certificat ne correspondent pas aux données de votre compte "
        "vexano."},
    {VXEC_MOBILE_NUMBER_MISSING,
        "Pour vous authentifier, votre numéro de téléphone mobile doit être saisi dans les données de "
        "votre compte vexano."},
    {VXEC_UNLOCK_CODE_SMS_FAILED,
        "Nous n'avons pas pu vous envoyer votre code de déverrouillage par SMS."},
    {VXEC_AUTH_NOT_SUPPORTED,
        "Votre fournisseur vexano ne prend pas en charge cette méthode d'authentification."},
    {VXEC_INSUFFICIENT_PERMS,
        "Vous ne disposez pas des autorisations suffisantes pour effectuer cette opération."},
    {VXEC_BOX_EXISTS, "Vous êtes déjà membre de ce koravel sous le nom '<boxname>'."},
    {VXEC_BOX_FOLDER_EXISTS,
        "Vous avez déjà un fichier ou un dossier nommé '<name>'. Veuillez choisir un autre nom de "
        "koravel ou renommer le fichier existant."},
    {VXEC_IS_BOX_OWNER,
        "Cet utilisateur est le propriétaire de ce koravel et ne peut pas être invité."},
    {VXEC_INVALID_PATH_NAME,
        "Le nom de fichier '<name>' est invalide. Il sera donc ignoré. Évitez les caractères spéciaux "
        "(/?\\<>:*|\") ainsi que 'lptN', 'comN', 'con', 'nul' ou 'prn'."},
    {VXEC_BOX_IN_LIST, "Vous avez déjà accepté une invitation à ce koravel."},
    {VXEC_BOX_NAME_TAKEN,
        "Vous avez déjà un koravel nommé '<boxname>'. Veuillez choisir un autre nom de koravel."},
    {VXEC_DB_ERROR, "Une erreur de base de données s'est produite. La voici:\n<error>"},
    {VXEC_CANNOT_OPEN_DB, "Impossible d'ouvrir la base de données '<db>'"},
    {VXEC_SMTP_ERROR, "Échec de l'envoi du message. Message d'erreur:\n\n<error>."},
    {VXEC_HARDWARE_CHANGED,
        "La configuration n'est pas valide en raison de modifications matérielles ou d'une mise à jour."},
    {VXEC_ONLINE, "En ligne."},
    {VXEC_OFFLINE, "Hors ligne."},
    {VXEC_FILE_CONFLICT,
        "Vos modifications du fichier '<file>' ont écrasé les modifications effectuées par '<author>' "
        "le <date>."},
    {VXEC_WROTE_READ_ONLY_BOX,
        "Vous n'avez pas les droits d'écriture sur ce koravel, mais vous venez d'ajouter ou de "
        "modifier un fichier nommé '<name>'. Ces modifications ne seront pas téléversées! Elles seront "
        "également écrasées lorsque des mises à jour d'un fichier portant ce nom seront téléchargées. "
        "Veuillez enregistrer ce fichier ou ces modifications ailleurs, en dehors de ce koravel."},
    {VXEC_CCA_UNKNOWN,
        "La base de données n'indique pas si une autre instance KORAVEL est en cours d'exécution. "
        "Vérifiez les processus en cours."},
    {VXEC_CCA_SHUTDOWN,
        "Une instance koravel est déjà en cours d'exécution sur cette base de données."},
    {VXEC_FILE_CORRUPT,
        "La dernière version du fichier '<file>' semble corrompue. Elle a été réglée sur 'Local off' "
        "pour empêcher de nouvelles tentatives de téléchargement. Vous pouvez demander à l'auteur de "
        "mettre à jour le fichier afin d'obtenir une nouvelle version."},
    {VXEC_INVALID_BOX_CREDENTIALS,
        "Le koravel '<boxname>' a été supprimé, car les identifiants de l'utilisateur n'étaient pas "
        "valides. Cela se produit lorsqu'un utilisateur est supprimé."},
    {VXEC_PROVIDER_OUTDATED,
        "Le fournisseur vexano qui héberge le koravel '<boxname>' est en version '<providerVersion>'. "
        "Malheureusement, ce client koravel n'est compatible qu'avec la version de fournisseur "
        "'<minProviderVersion>' ou supérieure. Vous pouvez contacter l'administrateur à l'adresse "
        "'<providerUrl>' au sujet de la mise à jour de son installation."},
    {VXEC_INVITE_FAILED, "Échec de l'invitation de <email>."},
    {VXEC_BOX_FOLDER_GONE,
        "Le dossier du koravel '<boxname>' a été supprimé. La synchronisation de ce koravel va donc "
        "être arrêtée."},
    {VXEC_NO_PORT_465, "N'essayez pas le port 465, car libcurl risque de se bloquer."},
    {VXEC_FILE_EXISTS, "Le fichier '<file>' existe déjà et ne peut pas être écrasé."},
    {VXEC_INVALID_STATE, "L'état actuel de l'instance n'est pas valide pour cet appel."},
    {VXEC_INVALID_UID, "L'uid indiqué est invalide."},
    {VXEC_PATH_IS_FOLDER, "Le chemin indiqué est un dossier."},
    {VXEC_INVALID_BOX_NAME,
        "Le nom de koravel '<file>' est invalide. Veuillez choisir un autre nom. Évitez les caractères "
        "spéciaux (/?\\<>:*|\") ainsi que 'lptN', 'comN', 'con', 'nul' ou 'prn'."},
    {VXEC_INVALID_ROLE, "L'identifiant de rôle indiqué est invalide."},
    {VXEC_BOX_NOT_POSTED, "La boîte n'a pas été transmise et son abonnement ne peut pas être résilié."},
    {VXEC_BOX_LIMIT_EXCEEDED,
        "Sans compte koravel actif, vous ne pouvez utiliser qu'un seul koravel à la fois. Pour "
        "accepter cette invitation, il vous faudrait retirer le koravel existant de votre liste de "
        "koraveles (Modifier le koravel -> Abandonner l'adhésion)."},
    {VXEC_INVALID_INVITATION, "Cette invitation à un koravel n'est pas valide."},
    {VXEC_BOX_CORRUPTED, "Le koravel '<boxname>' a été corrompu."},
    {VXEC_FOLDER_GONE, "Le dossier '<file>' a été supprimé."},
    {VXEC_FOLDER_NOT_EMPTY, "Le dossier '<file>' n'est pas vide."},
    {VXEC_INVITE_NOT_SENT,
        "<email> est désormais membre de ce koravel, mais l'invitation n'a pas pu être envoyée. Le membre "
        "figure dans la liste comme n'ayant pas encore accepté et peut être invité à nouveau."},
    {VXEC_INVITE_WAITING,
        "L'invitation de <email> attend d'être envoyée et partira d'elle-même dès que possible. Vous serez "
        "averti dès qu'elle aura été envoyée ; il est inutile d'inviter <email> à nouveau."},
    {VXEC_INVITE_SENT, "L'invitation de <email> a été envoyée."},
    {VXEC_ERROR_NOT_DEFINED, "Code d'erreur non défini."},
};

// Longer texts that say what caused a result or what the user can do about it. Only part of the
// codes have a row: VXEC_OK and VXEC_INVALID_SESSION, for example, have a message but no
// description, so a missing entry here is a normal case. Each code listed here also has a row in
// kMessages, and a new description should keep to that. The rows follow the same relative order as
// the messages, which makes the two tables easier to compare.
constexpr CodeText kDescriptions[] = {
    {VXEC_MISSING_PARAMETERS,
        "En général, cette erreur résulte d'une version obsolète du programme ou d'une connexion "
        "Internet de mauvaise qualité.\n\nVeuillez d'abord réessayer. Si une mise à jour du logiciel "
        "ne résout pas non plus le problème, veuillez contacter l'équipe de support de votre "
        "fournisseur vexano."},
    {VXEC_OUTDATED_CLIENT,
        "Veuillez mettre à jour votre installation avec la version la plus récente de votre "
        "fournisseur vexano. Malheureusement, cette version ne fonctionne plus."},
    {VXEC_NOPLS_SUPPORT,
        "Veuillez choisir votre fournisseur vexano et indiquer votre nom d'utilisateur vexano au lieu "
        "de l'adresse e-mail fournie précédemment afin de vous connecter selon l'ancienne méthode. "
        "Dans de nombreux cas, le nom d'utilisateur est identique à l'adresse e-mail."},
    {VXEC_MISSING_2FA_AUTH,
        "Un SMS a été envoyé sur votre appareil mobile. Ouvrez le lien qu'il contient pour "
        "déverrouiller cet appareil."},
    {VXEC_INVALID_CREDENTIALS,
        "Veuillez vérifier le nom d'utilisateur et le mot de passe saisis. Veuillez noter que le mot "
        "de passe est sensible à la casse."},
    {VXEC_INVALID_IDFILE,
        "Cette erreur est généralement due à un changement de matériel informatique. Pour résoudre le "
        "problème, supprimez le fichier d'identité actuel et/ou demandez à nouveau votre fichier "
        "d'identité (boîte de dialogue de configuration)."},
    {VXEC_AT_MONTH_LIMIT, "Veuillez contacter votre fournisseur vexano pour augmenter cette limite."},
    {VXEC_AT_PRIVATE_LIMIT,
        "Pour envoyer davantage de messages vexano, vous devez passer à un compte orvinel "
        "professional. Vous trouverez cette option dans votre portail web."},
    {VXEC_INVALID_COMM_ADDRESS,
        "L'adresse e-mail indiquée comme adresse d'expéditeur et de réponse ainsi que pour les "
        "notifications du fournisseur doit être l'une des adresses que vous avez enregistrées dans "
        "votre compte vexano. Veuillez vérifier l'adresse d'expéditeur choisie ou les paramètres du "
        "client vexano."},
    {VXEC_OLD_PASSWORD,
        "Vous avez essayé de vous connecter avec votre ancien mot de passe. Mais il a été modifié "
        "entre-temps. Veuillez configurer ce logiciel pour qu'il utilise le nouveau mot de passe."},
    {VXEC_NOT_REGISTERED,
        "L'adresse e-mail que vous avez indiquée n'appartient pas encore à un utilisateur vexano. "
        "Souhaitez-vous d'abord inviter cette personne à rejoindre vexano?"},
    {VXEC_TID_NOT_FOUND,
        "Raisons possibles:\n\n- vous n'êtes pas le destinataire prévu\n- votre adresse e-mail n'est "
        "pas configurée pour vexano\n\nPour ouvrir ce message, l'une des adresses e-mail suivantes "
        "doit être la vôtre:\n<emails>\n\nVous devez enregistrer cette adresse e-mail auprès de votre "
        "fournisseur vexano (<provider>)."},
    {VXEC_RECIP_NEEDS_AUTH,
        "Votre niveau d'authentification est insuffisant. Veuillez vous rendre sur votre portail et "
        "lancer l'authentification. Si vous ne trouvez pas cette option, veuillez contacter le support "
        "de votre fournisseur vexano."},
    {VXEC_SENDER_NEEDS_AUTH, "Vous pouvez modifier cette option dans votre menu web."},
    {VXEC_INVALID_SENDER_IDENTITY,
        "Veuillez prévenir l'expéditeur et lui demander d'envoyer à nouveau le message."},
    {VXEC_ROAMING_DENIED,
        "Veuillez prévenir l'expéditeur et lui demander de délivrer le message d'une manière dont vous "
        "avez autorisé l'ouverture."},
    {VXEC_DUBIOUS_RECIPIENT,
        "Raisons possibles:\n\n- vous n'êtes pas le destinataire prévu\n- votre adresse e-mail n'est "
        "pas configurée pour vexano\n\nPour ouvrir ce message, l'une des adresses e-mail suivantes "
        "doit être la vôtre:\n<emails>\n\nVous devez enregistrer cette adresse e-mail auprès de votre "
        "fournisseur vexano (<provider>)."},
    {VXEC_UPLOAD_NOT_ALLOWED,
        "L'autorisation de téléverser le fichier VXN doit être activée par le fournisseur vexano (par "
        "exemple pour felcast plus)."},
    {VXEC_PREMIUM_EXPIRED,
        "Pour pouvoir créer de nouveaux messages vexano, vous devez souscrire l'abonnement premium "
        "dans votre portail. En tant que membre standard, vous pouvez toujours ouvrir et lire "
        "gratuitement les messages vexano."},
    {VXEC_WRONG_UNLOCK_CODE,
        "Le code de déverrouillage doit être saisi exactement tel que vous l'avez reçu. Veuillez noter "
        "qu'il est sensible à la casse."},
    {VXEC_NOT_DUNMARO_USER,
        "Veuillez contacter votre fournisseur vexano pour débloquer cette fonction."},
    {VXEC_NOT_FELCAST_USER,
        "Veuillez contacter votre fournisseur vexano pour débloquer cette fonction."},
    {VXEC_DOMAIN_BLACKLISTED,
        "Dans le portail de votre fournisseur vexano, vous pouvez définir une liste de domaines "
        "bloqués afin d'empêcher les envois felcast vers ces domaines. La transaction concernée est "
        "adressée à l'un de ces domaines. Veuillez modifier l'adresse du destinataire pour respecter "
        "ces règles."},
    {VXEC_NOT_KORAVEL_USER,
        "Veuillez vous connecter au portail web de votre fournisseur vexano et commander la fonction "
        "koravel. Si vous ne trouvez pas cette option, veuillez contacter le support de votre "
        "fournisseur vexano."},
    {VXEC_SSL_HANDSHAKE_ERROR,
        "Veuillez signaler cette erreur avec ce texte à votre administrateur réseau. Dans la plupart "
        "des cas, un serveur proxy très restrictif est à l'origine de ce problème. Veuillez vous "
        "assurer que ce PC peut accéder à toutes les destinations Internet pertinentes. Cela inclut "
        "également les listes de révocation de certificats (CRL) des certificats SSL! Plus "
        "d'informations: "
        VX_MAKER_WEB_URL "/checkWhitelist.php"},
    {VXEC_PLS_ERROR,
        "Veuillez utiliser la boîte de dialogue de configuration qui va s'afficher. Vous devez y "
        "saisir le nom d'utilisateur vexano au lieu de l'adresse e-mail."},
    {VXEC_NO_INTERNET,
        "Veuillez vérifier vos paramètres de pare-feu, de proxy et de connexion Internet.\n\nSi vous "
        "utilisez un proxy avec authentification, veuillez saisir les valeurs nécessaires dans la "
        "configuration de votre logiciel vexano."},
    {VXEC_PROTOCOL_ERROR,
        "Dans de nombreux cas, cette erreur est due à des informations de serveur proxy manquantes. "
        "Veuillez vérifier si vous avez besoin d'un serveur proxy pour accéder à Internet. Si c'est le "
        "cas, veuillez saisir ces informations dans les boîtes de dialogue vexano correspondantes.\n"
        "Veuillez vous assurer que vous utilisez la dernière version du programme et que votre "
        "connexion Internet fonctionne."},
    {VXEC_HEADER_NOT_FOUND, "Le fichier indiqué ne semble pas être un fichier vexano."},
    {VXEC_NO_DUNMARO_DIGEST, "Il ne semble pas s'agir d'un fichier dunmaro."},
    {VXEC_INVALID_PARAMETER,
        "Une valeur saisie est peut-être invalide ou d'autres données sont erronées (par exemple les "
        "paramètres de rappel, etc.)."},
    {VXEC_ALREADY_DUNMARO,
        "Vous ne pouvez pas faire d'un document un document dunmaro s'il s'agit déjà d'un document "
        "dunmaro enregistré."},
    {VXEC_UNSUPPORTED_ENC_COMP_METHOD,
        "Veuillez mettre à jour votre logiciel vexano vers la version la plus récente."},
    {VXEC_GENERAL, "<details>"},
    {VXEC_BOX_CORRUPTED,
        "Cela s'est très probablement produit il y a un certain temps. Plus aucune modification de "
        "fichier ne sera acceptée dans cette boîte. Veuillez plutôt créer une nouvelle boîte pour la "
        "remplacer."},
    {VXEC_ERROR_NOT_DEFINED,
        "Malheureusement, aucune information plus détaillée n'est disponible sur la cause de cette "
        "erreur. Veuillez vérifier que vous avez saisi toutes les informations. Si l'erreur persiste, "
        "veuillez contacter le support de votre fournisseur vexano."},
};

}  // namespace

// The one name in this file that is visible outside it, since both arrays sit in the unnamed
// namespace and so can't clash with arrays of the same name in another source file. The order
// inside the braces matters: both arrays have the same element type, so the types alone don't tell
// messages from descriptions if the two are swapped. The arrays have static storage duration, so
// their rows and texts stay valid after the call returns and until the program ends, and nobody
// has to free them. Calling it again yields the same contents.
LanguageLists frenchLists() { return {kMessages, kDescriptions}; }

}  // namespace vxerrors
