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
  "": "",
};
