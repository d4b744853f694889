// French texts of the provider setup dialog.
export default {
  "PLS": "Identifiants d'accès",
  "email": "Nom d'utilisateur vexano:",
  "password": "Mot de passe vexano:",
  "proxy": "Configuration de proxy... (optionnel)",
  "login": "Connexion",
  "url": "URL du fournisseur:",
  "signup": "Enregistrer",
  "forgot": "Mot de passe oublié",
  "email short": "Le nom d'utilisateur doit compter au moins # caractères.",
  "password short": "Le mot de passe doit compter au moins # caractères.",
  "url scheme": "L'URL du fournisseur doit commencer par https:// (ou http://).",
  "url char": "« # » n'a pas sa place dans le nom d'hôte et le port de l'URL du fournisseur.",
  "url host": "L'URL du fournisseur doit indiquer un nom d'hôte et, si elle donne un port, un port de 1 à 65535 : https://provider.example.com:8443",
  "": "",
};
