// English texts of the proxy dialog.
export default {
  "settings": "Proxy Settings (optional)",
  "save": "Save",
  "cancel": "Cancel",
  "no proxy": "Do not use a proxy server",
  "static proxy": "Use this proxy server (server:port):",
  "pac": "PAC file",
  "pac file": "Proxy Auto Configuration (PAC) file or URL:",
  "username": "Proxy Username:",
  "password": "Proxy Password:",
  "auth": "Authentication (optional):",
  "": "",
};
