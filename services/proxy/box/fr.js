// French texts of the proxy dialog.
export default {
  "settings": "Configuration de proxy (optionnel)",
  "save": "Sauvegarder",
  "cancel": "Annuler",
  "no proxy": "Ne pas utiliser un serveur proxy",
  "static proxy": "Utiliser ce serveur proxy (serveur: port):",
  "pac": "Fichier PAC",
  "pac file": "Configuration Automatique de Proxy (PAC) fichier ou lien:",
  "username": "Nom utilisateur Proxy:",
  "password": "Mot de passe Proxy:",
  "auth": "Authentification (Optionnelle) :",
  "": "",
};
