; Per-user installer of the Windows host: no administrator rights, files under
; %LOCALAPPDATA%\KOV Assinador, the host registered for every Chromium-family browser by
; the host itself ("kov-assinador.exe instalar"), an uninstaller that takes all of it
; away. Run with /S it asks nothing (the self-update starts it that way).
;
; makensis -DEXE=<kov-assinador.exe> -DSAIDA=<installer.exe> -DVERSAO=<x.y.z> kov-assinador.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!define NOME "KOV Assinador"
!define CHAVE_REMOCAO "Software\Microsoft\Windows\CurrentVersion\Uninstall\KOVAssinador"

Name "${NOME}"
OutFile "${SAIDA}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\KOV Assinador"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page instfiles
UninstPage instfiles

Section
  SetOutPath "$INSTDIR"
  ; An update starts this while the old host is ending: its file may stay locked a moment.
  StrCpy $1 0
  tentar:
    ClearErrors
    Delete "$INSTDIR\kov-assinador.exe"
    IfErrors 0 livre
    IntOp $1 $1 + 1
    Sleep 500
    IntCmp $1 20 livre tentar livre
  livre:
  File "/oname=kov-assinador.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\desinstalar.exe"
  ExecWait '"$INSTDIR\kov-assinador.exe" instalar' $0
  IntCmp $0 0 registrado
    SetErrorLevel 2
  registrado:
  WriteRegStr HKCU "${CHAVE_REMOCAO}" "DisplayName" "${NOME}"
  WriteRegStr HKCU "${CHAVE_REMOCAO}" "DisplayVersion" "${VERSAO}"
  WriteRegStr HKCU "${CHAVE_REMOCAO}" "Publisher" "KOV PDF"
  WriteRegStr HKCU "${CHAVE_REMOCAO}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${CHAVE_REMOCAO}" "UninstallString" '"$INSTDIR\desinstalar.exe"'
  WriteRegStr HKCU "${CHAVE_REMOCAO}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S'
  WriteRegDWORD HKCU "${CHAVE_REMOCAO}" "NoModify" 1
  WriteRegDWORD HKCU "${CHAVE_REMOCAO}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; The host removes the registry keys and the manifest that lead to it.
  ExecWait '"$INSTDIR\kov-assinador.exe" desinstalar'
  Delete "$INSTDIR\kov-assinador.exe"
  Delete "$INSTDIR\br.com.kovpdf.assinador.json"
  Delete "$INSTDIR\desinstalar.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${CHAVE_REMOCAO}"
SectionEnd
