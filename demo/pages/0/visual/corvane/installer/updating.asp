<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Kelvora Online</title>
<style>
  html, body { margin: 0; height: 100%; background: #000; color: #ff8000;
               font-family: Verdana, sans-serif; overflow: hidden; }
  .box { position: absolute; top: 50%; left: 50%; transform: translate(-50%, -50%);
         text-align: center; }
  h1 { font-size: 40px; letter-spacing: 4px; margin: 0 0 12px 0; }
  p  { color: #ccc; font-size: 15px; margin: 4px; }
</style>
</head>
<body>
<div class="box">
  <h1>KELVORA ONLINE</h1>
  <p>Demo update site: your client is being brought up to date.</p>
  <p>Press &laquo;Play Now&raquo; when it appears, or wait for the images to finish.</p>
</div>
</body>
</html>
