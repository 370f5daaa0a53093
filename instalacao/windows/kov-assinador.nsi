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
; makensis -DARQUIVOS=<arquivos.nsh> -DSAIDA=<installer.exe> -DVERSAO=<x.y.z> kov-assinador.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"
; The program's files, the list the MSI is made from too (ArquivosDoPrograma).
!include "${ARQUIVOS}"

!define NOME "KOV Assinador"
!define CHAVE_REMOCAO "Software\Microsoft\Windows\CurrentVersion\Uninstall\KOVAssinador"
!define CHAVE_CHROME "Software\Google\Chrome\NativeMessagingHosts\br.com.kovpdf.assinador"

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
  ${If} ${Errors}
    ; Registered for every user without this installer's entry: the MSI, which the
    ; administrator updates; an install beside it would only hide it.
    ClearErrors
    ReadRegStr $R2 HKLM "${CHAVE_CHROME}" ""
    ${IfNot} ${Errors}
      ${IfNot} ${Silent}
        MessageBox MB_ICONSTOP "O KOV Assinador deste computador é instalado e atualizado pelo administrador."
      ${EndIf}
      !insertmacro Falhar 6
    ${EndIf}
    ClearErrors
  ${EndIf}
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
        MessageBox MB_ICONSTOP "Instalar ou atualizar o KOV Assinador para todos os usuários exige direitos de administrador."
      ${EndIf}
      !insertmacro Falhar 5
    ${EndIf}
    SetShellVarContext all
    StrCpy $INSTDIR "$PROGRAMFILES64\KOV Assinador"
    StrCpy $registrar "instalar --sem-janela --maquina"
  ${Else}
    StrCpy $registrar "instalar --sem-janela"
  ${EndIf}
FunctionEnd

; Puts `nome` (built as `fonte`) in place. A running program (another browser's or
; profile's host) cannot be overwritten or deleted, but it can be moved aside: it runs on
; from there and the next install removes it. When neither works, nothing is recorded.
!macro Colocar nome fonte
  StrCpy $1 ""
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\${nome}"
    Delete "$INSTDIR\${nome}"
  ${EndIf}
  ${If} ${Errors}
    StrCpy $2 0
    ${Do}
      IntOp $2 $2 + 1
    ${LoopWhile} ${FileExists} "$INSTDIR\${nome}.antigo-$2"
    ClearErrors
    Rename "$INSTDIR\${nome}" "$INSTDIR\${nome}.antigo-$2"
    ${If} ${Errors}
      !insertmacro Falhar 3
    ${EndIf}
    StrCpy $1 "$INSTDIR\${nome}.antigo-$2"
    ${If} $maquina == 1
      Delete /REBOOTOK "$1"
    ${EndIf}
  ${EndIf}
  SetOverwrite try
  ClearErrors
  File "/oname=${nome}" "${fonte}"
  ${If} ${Errors}
    ${If} $1 != ""
      Rename "$1" "$INSTDIR\${nome}"
    ${EndIf}
    !insertmacro Falhar 3
  ${EndIf}
!macroend

!macro Retirar nome fonte
  Delete "$INSTDIR\${nome}"
!macroend

Section
  SetOutPath "$INSTDIR"
  ; Copies set aside by earlier updates, whose programs have ended by now.
  Delete "$INSTDIR\*.antigo-*"
  !insertmacro ArquivosDoPrograma Colocar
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
    UserInfo::GetAccountType
    Pop $R1
    ${If} $R1 != "Admin"
      ${IfNot} ${Silent}
        MessageBox MB_ICONSTOP "O KOV Assinador está instalado para todos os usuários: só um administrador pode removê-lo."
      ${EndIf}
      !insertmacro Falhar 5
    ${EndIf}
    SetShellVarContext all
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The host removes the registry keys and the manifest that lead to it.
  nsExec::Exec '"$INSTDIR\kov-assinador.exe" desinstalar'
  Pop $0
  !insertmacro ArquivosDoPrograma Retirar
  Delete /REBOOTOK "$INSTDIR\*.antigo-*"
  Delete "$INSTDIR\br.com.kovpdf.assinador.json"
  Delete "$INSTDIR\desinstalar.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${CHAVE_REMOCAO}"
SectionEnd
