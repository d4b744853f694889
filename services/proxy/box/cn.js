// Chinese texts of the proxy dialog.
export default {
  "settings": "代理设置（可选）",
  "save": "节省",
  "cancel": "取消",
  "no proxy": "不要使用代理服务器",
  "static proxy": "使用这个代理服务器（服务器：端口）：",
  "pac": "PAC文件",
  "pac file": "代理服务器自动配置（PAC）文件或网址：",
  "username": "代理服务器用户名：",
  "password": "代理密码：",
  "auth": "认证（可选）：",
  "": "",
};
