; Installer of the Windows host, for one user or for every user of the computer, from one
; source. For one user (the default; no administrator rights): files under
; %LOCALAPPDATA%\KOV Assinador, registration under HKEY_CURRENT_USER. For every user
; (run with administrator rights, or /TODOS; an update of such an install stays one):
; files under Program Files, registration under HKEY_LOCAL_MACHINE, which the browsers
; still read where policy disables per-user hosts. /USUARIO asks for the per-user install.
; The host registers itself ("kov-assinador.exe instalar"), started without a window.
; Run with /S it shows nothing (the self-update starts it that way). It never records a
; version it did not put in place: a failure exits non-zero with the old entry untouched.
;
; makensis -DEXE=<kov-assinador.exe> -DSAIDA=<installer.exe> -DVERSAO=<x.y.z> kov-assinador.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"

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

Var maquina  ; "1": the install for every user
Var registrar  ; the host's registration arguments

; Leaves with the error level `codigo` and nothing recorded.
!macro Falhar codigo
  SetErrorLevel ${codigo}
  Quit
!macroend

Function .onInit
  SetRegView 64
  ${GetParameters} $R0
  UserInfo::GetAccountType
  Pop $R1
  StrCpy $maquina 0
  ClearErrors
  ReadRegStr $R2 HKLM "${CHAVE_REMOCAO}" "InstallLocation"
  ${IfNot} ${Errors}
    StrCpy $maquina 1
  ${Else}
    ClearErrors
    ReadRegStr $R2 HKCU "${CHAVE_REMOCAO}" "InstallLocation"
    ${If} ${Errors}
      ClearErrors
      ${GetOptions} $R0 "/TODOS" $R3
      ${IfNot} ${Errors}
        StrCpy $maquina 1
      ${Else}
        ClearErrors
        ${GetOptions} $R0 "/USUARIO" $R3
        ${If} ${Errors}
        ${AndIfNot} ${Silent}
        ${AndIf} $R1 == "Admin"
          StrCpy $maquina 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $maquina == 1
    ${If} $R1 != "Admin"
      ${IfNot} ${Silent}
        MessageBox MB_ICONSTOP "O KOV Assinador está instalado para todos os usuários: só um administrador pode atualizá-lo."
      ${EndIf}
      !insertmacro Falhar 5
    ${EndIf}
    SetShellVarContext all
    StrCpy $INSTDIR "$PROGRAMFILES64\KOV Assinador"
    StrCpy $registrar "instalar --silencioso --maquina"
  ${Else}
    StrCpy $registrar "instalar --silencioso"
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  ; Copies set aside by earlier updates, whose programs have ended by now.
  Delete "$INSTDIR\kov-assinador.antigo-*.exe"
  ; A running program (another browser's or profile's host) cannot be overwritten or
  ; deleted, but it can be moved aside: it runs on from there, the next install removes it.
  StrCpy $1 ""
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\kov-assinador.exe"
    Delete "$INSTDIR\kov-assinador.exe"
  ${EndIf}
  ${If} ${Errors}
    StrCpy $2 0
    ${Do}
      IntOp $2 $2 + 1
    ${LoopWhile} ${FileExists} "$INSTDIR\kov-assinador.antigo-$2.exe"
    ClearErrors
    Rename "$INSTDIR\kov-assinador.exe" "$INSTDIR\kov-assinador.antigo-$2.exe"
    ${If} ${Errors}
      !insertmacro Falhar 3
    ${EndIf}
    StrCpy $1 "$INSTDIR\kov-assinador.antigo-$2.exe"
    ${If} $maquina == 1
      Delete /REBOOTOK "$1"
    ${EndIf}
  ${EndIf}
  SetOverwrite try
  ClearErrors
  File "/oname=kov-assinador.exe" "${EXE}"
  ${If} ${Errors}
    ${If} $1 != ""
      Rename "$1" "$INSTDIR\kov-assinador.exe"
    ${EndIf}
    !insertmacro Falhar 3
  ${EndIf}
  WriteUninstaller "$INSTDIR\desinstalar.exe"
  nsExec::Exec '"$INSTDIR\kov-assinador.exe" $registrar'
  Pop $0
  ${If} $0 != 0
    !insertmacro Falhar 2
  ${EndIf}
  ; SHCTX: HKEY_LOCAL_MACHINE for every user, HKEY_CURRENT_USER for one.
  WriteRegStr SHCTX "${CHAVE_REMOCAO}" "DisplayName" "${NOME}"
  WriteRegStr SHCTX "${CHAVE_REMOCAO}" "DisplayVersion" "${VERSAO}"
  WriteRegStr SHCTX "${CHAVE_REMOCAO}" "Publisher" "KOV PDF"
  WriteRegStr SHCTX "${CHAVE_REMOCAO}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${CHAVE_REMOCAO}" "UninstallString" '"$INSTDIR\desinstalar.exe"'
  WriteRegStr SHCTX "${CHAVE_REMOCAO}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S'
  WriteRegDWORD SHCTX "${CHAVE_REMOCAO}" "NoModify" 1
  WriteRegDWORD SHCTX "${CHAVE_REMOCAO}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 64
  ; The uninstaller keeps to the mode its install was made in.
  ReadRegStr $R0 HKLM "${CHAVE_REMOCAO}" "InstallLocation"
  ${If} $R0 == $INSTDIR
    SetShellVarContext all
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The host removes the registry keys and the manifest that lead to it.
  nsExec::Exec '"$INSTDIR\kov-assinador.exe" desinstalar'
  Pop $0
  Delete "$INSTDIR\kov-assinador.exe"
  Delete /REBOOTOK "$INSTDIR\kov-assinador.antigo-*.exe"
  Delete "$INSTDIR\br.com.kovpdf.assinador.json"
  Delete "$INSTDIR\desinstalar.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${CHAVE_REMOCAO}"
SectionEnd
