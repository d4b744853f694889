// German texts of the proxy dialog.
export default {
  "settings": "Proxy-Einstellungen (Optional)",
  "save": "Speichern",
  "cancel": "Abbruch",
  "no proxy": "Keinen Proxy-Server verwenden",
  "static proxy": "Diesen Proxy-Server benutzen (Server:Port):",
  "pac": "PAC-Datei",
  "pac file": "Proxy-Auto-Configuration-Datei (PAC) oder URL:",
  "username": "Proxy-Benutzername:",
  "password": "Proxy-Passwort:",
  "auth": "Authentifizierung (Optional):",
  "": "",
};
